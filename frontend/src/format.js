// Dates and times as the pages show them: in the browser's time zone, on a 24-hour clock, every
// field but the year two digits wide and milliseconds three. An invalid time shows "NaN" in each
// field.

const fieldsFormat = new Intl.DateTimeFormat('en-US', {
  year: 'numeric',
  month: '2-digit',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  fractionalSecondDigits: 3,
  hourCycle: 'h23',
});

const invalidFields = {
  year: 'NaN',
  month: 'NaN',
  day: 'NaN',
  hour: 'NaN',
  minute: 'NaN',
  second: 'NaN',
  fractionalSecond: 'NaN',
};

// `ms`: milliseconds since the epoch (a number or a Date).
function fields(ms) {
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return invalidFields;
  const out = {};
  for (const part of fieldsFormat.formatToParts(date)) out[part.type] = part.value;
  return out;
}

// "2026-03-08"
export function formatDay(ms) {
  const f = fields(ms);
  return `${f.year}-${f.month}-${f.day}`;
}

// "2026-03-08 09:05"
export function formatDayMinute(ms) {
  const f = fields(ms);
  return `${f.year}-${f.month}-${f.day} ${f.hour}:${f.minute}`;
}

// "09:05:07"
export function formatClock(ms) {
  const f = fields(ms);
  return `${f.hour}:${f.minute}:${f.second}`;
}

// "09:05:07.042"
export function formatClockMs(ms) {
  const f = fields(ms);
  return `${f.hour}:${f.minute}:${f.second}.${f.fractionalSecond}`;
}

// "09"
export function formatHour(ms) {
  return fields(ms).hour;
}

// The shared console state, in three contexts so that a change re-renders only the components
// that read it (frame.jsx provides them and says what each member means):
// - settings: `settings`, `saveSettings(partial)`;
// - console: the page, toasts, reachability and the framework's data with their refresh calls;
// - platform: the cloud platform's status, the agreement status and the online update's runner.
import { createContext } from 'preact';
import { useContext } from 'preact/hooks';

export const SettingsContext = createContext(null);
export const ConsoleContext = createContext(null);
export const PlatformContext = createContext(null);

export function useSettings() {
  return useContext(SettingsContext);
}

export function useConsole() {
  return useContext(ConsoleContext);
}

export function usePlatform() {
  return useContext(PlatformContext);
}

// The shared console state every page reads (see frame.jsx for what each member means).
import { createContext } from 'preact';
import { useContext } from 'preact/hooks';

export const ConsoleContext = createContext(null);

export function useConsole() {
  return useContext(ConsoleContext);
}

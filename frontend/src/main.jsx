// The main window's page.
import { render } from 'preact';
import { Frame } from './frame.jsx';
import { isDesktop, windowCall } from './shell.js';
import './app.css';

render(<Frame />, document.getElementById('root'));

// The boot overlay goes at the first animation frame, or at 800 ms should that not come.
let bootGone = false;
function removeBoot() {
  if (bootGone) return;
  bootGone = true;
  const boot = document.getElementById('boot');
  if (!boot) return;
  boot.classList.add('boot-gone');
  setTimeout(() => boot.remove(), 320);
}
requestAnimationFrame(() => {
  removeBoot();
  if (isDesktop) windowCall('show').catch(() => {});
});
setTimeout(removeBoot, 800);

// The main window's page.
import { render } from 'preact';
import { Logo, StatusLine, useFrameworkStatus } from './frame.jsx';
import './app.css';

function Console() {
  const { status, version } = useFrameworkStatus();
  return (
    <main class="console">
      <header class="title-bar">
        <Logo size="small" />
        <h1>VelkorBot</h1>
      </header>
      <StatusLine status={status} version={version} />
    </main>
  );
}

render(<Console />, document.getElementById('root'));

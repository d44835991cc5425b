// The float window's page.
import { render } from 'preact';
import { Logo, StatusLine, useFrameworkStatus } from './frame.jsx';
import './app.css';

function Float() {
  const { status, version } = useFrameworkStatus();
  return (
    <div class="float-bar">
      <Logo size="tiny" />
      <StatusLine status={status} version={version} />
    </div>
  );
}

render(<Float />, document.getElementById('root'));

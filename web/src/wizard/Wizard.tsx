// Stand-in for the setup wizard view: the router loads this chunk for
// "#wizard"; it shares the settings window's stylesheet.

import '../styles.css';

export default function Wizard() {
    return (
        <main className="app">
            <p className="muted">The setup wizard is not part of this build yet.</p>
        </main>
    );
}

// The settings window's smaller sections: each one a heading, its controls
// and a line of help.

import { DOWNLOAD_HOST, appKeyHint, loginIsOn, loginStatusText } from '../format';
import {
    checkUpdates,
    newChat,
    openLog,
    openLoginItems,
    openWizard,
    quit,
    setCheckUpdates,
    setLaunchAtLogin,
} from '../ipc/commands';
import type { Snapshot } from '../snapshot';
import { fire } from './fire';

/** A section's heading with the one button beside it. */
export function TitleRow({ title, action, onClick }: { title: string; action: string; onClick: () => void }) {
    return (
        <div className="row">
            <h2>{title}</h2>
            <button type="button" onClick={onClick}>
                {action}
            </button>
        </div>
    );
}

type RunAction = (call: () => Promise<Snapshot>) => Promise<void>;

export function SetupSection() {
    return (
        <section aria-label="Setup">
            <TitleRow title="Setup" action="Set up kiv…" onClick={() => fire(openWizard)} />
            <p className="muted small">
                The setup wizard finds or installs kiv, sets the model key, and turns features on or off:
                Telegram, the owner guard, remote access, the kiv network.
            </p>
        </section>
    );
}

export function ChatSection() {
    return (
        <section aria-label="Chat">
            <TitleRow title="Chat" action="New Chat Window" onClick={() => fire(newChat)} />
            <p className="muted small">
                A chat window runs <code>kiv tui</code>
                {` from your kiv checkout, as in a terminal. ${appKeyHint('N')} opens one from anywhere in kiv; closing it quits its TUI.`}
            </p>
        </section>
    );
}

export function LoginSection({ login, runAction }: { login: Snapshot['login']; runAction: RunAction }) {
    return (
        <section aria-label="Launch at login">
            <h2>Launch at login</h2>
            <label className="check">
                <input
                    type="checkbox"
                    checked={loginIsOn(login.status)}
                    onChange={(event) => {
                        const enabled = event.currentTarget.checked;
                        void runAction(() => setLaunchAtLogin(enabled));
                    }}
                />
                Open kiv when I log in
            </label>
            <p className="muted small">{loginStatusText(login.status)}</p>
            {login.problem != null && <div className="banner error">{`✗ ${login.problem}`}</div>}
            {login.status === 'requires_approval' && (
                <div className="buttons">
                    <button type="button" onClick={() => fire(openLoginItems)}>
                        Open Login Items settings
                    </button>
                </div>
            )}
        </section>
    );
}

export function UpdatesSection({ updates, onSnapshot }: { updates: Snapshot['updates']; onSnapshot: (snapshot: Snapshot) => unknown }) {
    // A build without an updater key never looks: its daily check is shown
    // off and cannot be changed, while the stored choice stays as it is.
    const canUpdate = updates.release_build;
    return (
        <section aria-label="Updates">
            <TitleRow title="Updates" action="Check for Updates…" onClick={() => fire(checkUpdates)} />
            <label className="check">
                <input
                    type="checkbox"
                    checked={canUpdate && updates.check}
                    disabled={!canUpdate}
                    onChange={(event) => {
                        setCheckUpdates(event.currentTarget.checked).then(onSnapshot, () => {});
                    }}
                />
                {canUpdate ? 'Look for an update once a day' : 'Look for an update once a day (not in this build)'}
            </label>
            <p className="muted small">
                {canUpdate
                    ? `kiv asks ${DOWNLOAD_HOST} for its latest release a minute after it starts and then once a day, and offers a newer one; nothing is installed without your click.`
                    : `This build of kiv cannot update itself: it has no updater key. Release builds from ${DOWNLOAD_HOST}/download have one; a build from the checkout is updated by building it again.`}
            </p>
        </section>
    );
}

export function AppLogSection({ logLines }: { logLines: string[] }) {
    return (
        <section aria-label="App log">
            <TitleRow title="App log" action="Open log" onClick={() => fire(openLog)} />
            <pre className="log" aria-label="App log lines">
                {logLines.length > 0 ? logLines.join('\n') : '(empty)'}
            </pre>
        </section>
    );
}

export function QuitSection() {
    return (
        <section aria-label="Quit">
            <TitleRow title="Quit" action="Quit kiv" onClick={() => fire(quit)} />
            <p className="muted small">
                No κ in the system tray? Some desktops show tray icons only with an extension (on GNOME,
                AppIndicator support). Open kiv again to get a window. Quitting closes the chat windows, restores
                normal sleep and stops a hub kiv started.
            </p>
        </section>
    );
}

// The chat window's page: the terminal once the chat home is known, and
// until then the first-run page that asks for the folder to run kiv from.

import './Chat.css';

import { useEffect, useState } from 'react';

import { chooseHome, homeStatus, openWizard, type HomeStatus } from '../ipc/commands';
import { errorText } from '../ipc/errors';
import { TerminalView } from '../terminal/TerminalView';
import { MARK_URL } from './mark';
import { chatPty } from './pty';

export default function Chat() {
    const [status, setStatus] = useState<HomeStatus | null>(null);
    const [loadError, setLoadError] = useState<string | null>(null);

    useEffect(() => {
        let live = true;
        homeStatus().then(
            (answer) => live && setStatus(answer),
            (error: unknown) => live && setLoadError(errorText(error)),
        );
        return () => {
            live = false;
        };
    }, []);

    if (status?.state === 'ready') {
        return <TerminalView pty={chatPty} />;
    }
    if (status?.state === 'choose') {
        return <FirstRun status={status} onChange={setStatus} />;
    }
    return (
        <main className="page">
            <p className="muted">{loadError ?? 'Looking for kiv…'}</p>
        </main>
    );
}

type ChooseStatus = Extract<HomeStatus, { state: 'choose' }>;

interface FirstRunProps {
    status: ChooseStatus;
    onChange: (status: HomeStatus) => void;
}

function FirstRun({ status, onChange }: FirstRunProps) {
    const [busy, setBusy] = useState(false);

    const choose = async (useHint: boolean) => {
        setBusy(true);
        try {
            onChange(await chooseHome(useHint));
        } catch (error) {
            onChange({ ...status, problem: errorText(error) });
        } finally {
            setBusy(false);
        }
    };

    const hint = status.hint;
    return (
        <main className="page first-run">
            <img className="mark" src={MARK_URL} alt="" width={64} height={64} />
            <h1>kiv</h1>
            <p>
                A chat window runs <code>kiv tui</code> from your kiv checkout: the folder with{' '}
                <code>kiv.toml</code> and the <code>.venv</code> that <code>uv sync</code> created (
                <code>KIV_HOME</code>).
            </p>
            {hint && (
                <section className="choice">
                    <p className="muted">kiv runs the hub from</p>
                    <p className="path">{hint}</p>
                    <button type="button" className="primary" disabled={busy} onClick={() => void choose(true)}>
                        Use This Folder
                    </button>
                </section>
            )}
            <button
                type="button"
                className={hint ? undefined : 'primary'}
                disabled={busy}
                onClick={() => void choose(false)}
            >
                {hint ? 'Choose Another Folder…' : 'Choose Folder…'}
            </button>
            {busy && (
                <p className="muted">
                    Checking the folder with <code>python -m kiv_core version</code>…
                </p>
            )}
            {status.problem && !busy && (
                <p className="problem" role="alert">
                    {status.problem}
                </p>
            )}
            <p className="note">
                kiv remembers the folder for its chat windows. Set <code>KIV_HOME</code> before opening the app to use
                another one.
            </p>
            <p className="note">
                No kiv yet, or installed with <code>uv tool install</code>?{' '}
                <button type="button" disabled={busy} onClick={() => void openWizard().catch(() => {})}>
                    Set up kiv…
                </button>{' '}
                finds or installs it and sets these windows up.
            </p>
        </main>
    );
}

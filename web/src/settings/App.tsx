// The settings window: the app's full view of its state and the only place
// where the hub's launch settings are edited.

import { useCallback, useEffect, useState } from 'react';

import '../styles.css';

import { LOGO_SVG, hasShortcutModifier, lastLines } from '../format';
import { getSnapshot, logTail } from '../ipc/commands';
import { errorText } from '../ipc/errors';
import { useShownSnapshot, useSnapshotEvent } from '../ipc/events';
import type { Snapshot } from '../snapshot';
import { HubSection } from './HubSection';
import { AppLogSection, ChatSection, LoginSection, QuitSection, SetupSection, UpdatesSection } from './sections';
import { SleepSection } from './SleepSection';

export const LOG_LINES = 30;

const TEXT_INPUT_TYPES = new Set(['text', 'search', 'url', 'tel', 'email', 'password', 'number', '']);

function isTextField(element: Element | null): element is HTMLInputElement | HTMLTextAreaElement {
    if (element instanceof HTMLTextAreaElement) {
        return true;
    }
    return element instanceof HTMLInputElement && TEXT_INPUT_TYPES.has(element.type);
}

// What the settings window draws of a snapshot: a change anywhere else
// (the hub's uptime in seconds, its pid, the panel's texts) does not render
// it again.
function settingsShows(snapshot: Snapshot) {
    const { hub } = snapshot;
    return {
        ...snapshot,
        hub: [
            hub.switch_on,
            hub.state,
            hub.lines,
            hub.guard?.state ?? null,
            hub.guard_menu,
            hub.run_at_start,
            hub.settings,
            hub.command,
            hub.control_url,
            hub.hub_log,
        ],
    };
}

export default function App() {
    const [snapshot, setSnapshot] = useShownSnapshot(settingsShows);
    const [logLines, setLogLines] = useState<string[]>([]);
    const [error, setError] = useState<string | null>(null);

    const readLogTail = useCallback(() => {
        logTail(LOG_LINES).then(
            (lines) => {
                const next = lastLines(lines, LOG_LINES);
                // The same lines again: no new render.
                setLogLines((current) =>
                    current.length === next.length && current.every((line, i) => line === next[i]) ? current : next,
                );
            },
            () => {},
        );
    }, []);

    useEffect(() => {
        // Select-all inside a text field selects its text, not the page.
        const onKey = (event: KeyboardEvent) => {
            if (!hasShortcutModifier(event) || event.key.toLowerCase() !== 'a') {
                return;
            }
            const focused = document.activeElement;
            if (isTextField(focused)) {
                event.preventDefault();
                focused.select();
            }
        };
        window.addEventListener('keydown', onKey);
        return () => window.removeEventListener('keydown', onKey);
    }, []);

    useEffect(() => {
        getSnapshot().then(setSnapshot, (failure) => setError(errorText(failure)));
        readLogTail();
    }, [readLogTail]);

    // The log is read again when the state shown changed: the hub thread's
    // once-a-second snapshot with only a new uptime costs nothing here.
    useSnapshotEvent((next) => {
        if (setSnapshot(next)) {
            readLogTail();
        }
    });

    const runAction = useCallback(
        async (call: () => Promise<Snapshot>) => {
            setError(null);
            try {
                setSnapshot(await call());
            } catch (failure) {
                setError(errorText(failure));
            }
            readLogTail();
        },
        [readLogTail],
    );

    if (!snapshot) {
        return (
            <main className="app">
                <p className="muted">{error ?? 'Loading…'}</p>
            </main>
        );
    }

    const { login, updates, files } = snapshot;

    return (
        <main className="app">
            <header className="top">
                <div className="mark" aria-hidden="true" dangerouslySetInnerHTML={{ __html: LOGO_SVG }} />
                <div>
                    <h1>kiv</h1>
                    <p className="muted">{`The system tray, the hub and chat windows · v${snapshot.version}`}</p>
                </div>
            </header>

            {error !== null && <div className="banner error">{`✗ ${error}`}</div>}

            <SetupSection />

            <HubSection hub={snapshot.hub} onSnapshot={setSnapshot} />

            <ChatSection />

            <SleepSection snapshot={snapshot} runAction={runAction} />

            <LoginSection login={login} runAction={runAction} />

            <UpdatesSection updates={updates} onSnapshot={setSnapshot} />

            <AppLogSection logLines={logLines} />

            <QuitSection />

            <footer className="muted small">
                <p>{`Settings: ${files.settings}`}</p>
                <p>{`Log: ${files.log}`}</p>
            </footer>
        </main>
    );
}

// The settings window: the app's full view of its state and the only place
// where the hub's launch settings are edited.

import { useCallback, useEffect, useRef, useState } from 'react';

import '../styles.css';

import {
    DOWNLOAD_HOST,
    LOGO_SVG,
    SLEEP_MODES,
    appApi,
    checkoutSettings,
    errorText,
    appKeyHint,
    guardTone,
    hasShortcutModifier,
    hubFormFromSettings,
    hubTone,
    lastLines,
    loginIsOn,
    loginStatusText,
    parseHubForm,
    sleepModeAvailable,
    useShownSnapshot,
    useSnapshotEvent,
    type HubForm,
    type Tone,
} from '../format';
import { invoke } from '../ipc/transport';
import type { HubView, Snapshot } from '../snapshot';

export const LOG_LINES = 30;

interface Note {
    tone: Tone;
    text: string;
}

/** Runs a command whose outcome the window does not show. */
function fire(call: () => Promise<unknown>): void {
    call().catch(() => {});
}

/** The framework's folder picker; answers the chosen folder or null. */
function pickFolder(title: string): Promise<string | null> {
    return invoke<string | null>('plugin:dialog|open', {
        options: { directory: true, multiple: false, title },
    });
}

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
        appApi.logTail(LOG_LINES).then(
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
        appApi.snapshot().then(setSnapshot, (failure) => setError(errorText(failure)));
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

            <section aria-label="Setup">
                <div className="row">
                    <h2>Setup</h2>
                    <button type="button" onClick={() => fire(appApi.openWizard)}>
                        Set up kiv…
                    </button>
                </div>
                <p className="muted small">
                    The setup wizard finds or installs kiv, sets the model key, and turns features on or off:
                    Telegram, the owner guard, remote access, the kiv network.
                </p>
            </section>

            <HubSection hub={snapshot.hub} onSnapshot={setSnapshot} />

            <section aria-label="Chat">
                <div className="row">
                    <h2>Chat</h2>
                    <button type="button" onClick={() => fire(appApi.newChat)}>
                        New Chat Window
                    </button>
                </div>
                <p className="muted small">
                    A chat window runs <code>kiv tui</code>
                    {` from your kiv checkout, as in a terminal. ${appKeyHint('N')} opens one from anywhere in kiv; closing it quits its TUI.`}
                </p>
            </section>

            <SleepSection snapshot={snapshot} runAction={runAction} />

            <section aria-label="Launch at login">
                <h2>Launch at login</h2>
                <label className="check">
                    <input
                        type="checkbox"
                        checked={loginIsOn(login.status)}
                        onChange={(event) => {
                            const enabled = event.currentTarget.checked;
                            void runAction(() => appApi.setLaunchAtLogin(enabled));
                        }}
                    />
                    Open kiv when I log in
                </label>
                <p className="muted small">{loginStatusText(login.status)}</p>
                {login.problem != null && <div className="banner error">{`✗ ${login.problem}`}</div>}
                {login.status === 'requires_approval' && (
                    <div className="buttons">
                        <button type="button" onClick={() => fire(appApi.openLoginItems)}>
                            Open Login Items settings
                        </button>
                    </div>
                )}
            </section>

            <section aria-label="Updates">
                <div className="row">
                    <h2>Updates</h2>
                    <button type="button" onClick={() => fire(appApi.checkUpdates)}>
                        Check for Updates…
                    </button>
                </div>
                <label className="check">
                    <input
                        type="checkbox"
                        checked={updates.check}
                        onChange={(event) => {
                            appApi.setCheckUpdates(event.currentTarget.checked).then(setSnapshot, () => {});
                        }}
                    />
                    Look for an update once a day
                </label>
                <p className="muted small">
                    {updates.release_build
                        ? `kiv asks ${DOWNLOAD_HOST} for its latest release a minute after it starts and then once a day, and offers a newer one; nothing is installed without your click.`
                        : `This build does not look by itself: release builds from ${DOWNLOAD_HOST} do. Check for Updates… still asks.`}
                </p>
            </section>

            <section aria-label="App log">
                <div className="row">
                    <h2>App log</h2>
                    <button type="button" onClick={() => fire(appApi.openLog)}>
                        Open log
                    </button>
                </div>
                <pre className="log" aria-label="App log lines">
                    {logLines.length > 0 ? logLines.join('\n') : '(empty)'}
                </pre>
            </section>

            <section aria-label="Quit">
                <div className="row">
                    <h2>Quit</h2>
                    <button type="button" onClick={() => fire(appApi.quit)}>
                        Quit kiv
                    </button>
                </div>
                <p className="muted small">
                    No κ in the system tray? Some desktops show tray icons only with an extension (on GNOME,
                    AppIndicator support). Open kiv again to get a window. Quitting closes the chat windows, restores
                    normal sleep and stops a hub kiv started.
                </p>
            </section>

            <footer className="muted small">
                <p>{`Settings: ${files.settings}`}</p>
                <p>{`Log: ${files.log}`}</p>
            </footer>
        </main>
    );
}

// ---- hub -------------------------------------------------------------------

const FIELDS: ReadonlyArray<{
    key: keyof HubForm;
    label: string;
    placeholder?: string;
    numeric?: boolean;
    area?: boolean;
}> = [
    {
        key: 'python',
        label: "Python with kiv-core (a checkout's .venv/bin/python)",
        placeholder: '/path/to/kiv/.venv/bin/python',
    },
    {
        key: 'kiv_home',
        label: 'KIV_HOME (the directory with kiv.toml; also the working directory)',
        placeholder: '/path/to/kiv',
    },
    {
        key: 'data_dir',
        label: 'KIV_DATA_DIR (optional; empty: what kiv.toml and .env say)',
        placeholder: '~/.local/share/kiv',
    },
    {
        key: 'port',
        label: 'Control port, KIV_HUB_PORT (optional; empty: [hub] control_port)',
        placeholder: '7877',
        numeric: true,
    },
    {
        key: 'path',
        label: 'PATH for the hub (optional)',
        placeholder: '/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin',
    },
    {
        key: 'env',
        label: 'More environment, one KEY=value per line (wins over .env)',
        area: true,
    },
];

function HubSection({ hub, onSnapshot }: { hub: HubView; onSnapshot: (snapshot: Snapshot) => void }) {
    const [form, setForm] = useState<HubForm>(() => hubFormFromSettings(hub.settings));
    const [edited, setEditedState] = useState(false);
    // A ref as well as state: the follow-the-snapshot effect of an earlier render can still be
    // pending when the first keystroke lands, and must see that editing has begun.
    const editedNow = useRef(false);
    const setEdited = (value: boolean) => {
        editedNow.current = value;
        setEditedState(value);
    };
    const [note, setNote] = useState<Note | null>(null);
    const [busy, setBusy] = useState(false);
    const notConfigured = hub.state === 'not_configured';
    const [open, setOpen] = useState(notConfigured);

    // The form follows the snapshot's settings while the user is not editing.
    const settingsKey = JSON.stringify(hub.settings);
    const latestSettings = useRef(hub.settings);
    latestSettings.current = hub.settings;
    useEffect(() => {
        if (!editedNow.current) {
            setForm(hubFormFromSettings(latestSettings.current));
        }
    }, [settingsKey, edited]);

    // Open while the hub is not set up; closed once it leaves that state.
    const wasNotConfigured = useRef(notConfigured);
    useEffect(() => {
        if (wasNotConfigured.current !== notConfigured) {
            wasNotConfigured.current = notConfigured;
            setOpen(notConfigured);
        }
    }, [notConfigured]);

    const change = (key: keyof HubForm, value: string) => {
        setForm((current) => ({ ...current, [key]: value }));
        setEdited(true);
    };

    const switchHub = async (on: boolean) => {
        setBusy(true);
        setNote(null);
        try {
            const reply = await appApi.setRunHub(on);
            onSnapshot(reply.snapshot);
            if (reply.message) {
                setNote({ tone: 'info', text: reply.message });
            }
        } catch (failure) {
            setNote({ tone: 'error', text: errorText(failure) });
        }
        setBusy(false);
    };

    const lock = async () => {
        setBusy(true);
        setNote(null);
        try {
            onSnapshot(await appApi.lockGuard());
            setNote({ tone: 'ok', text: 'kiv is locked.' });
        } catch (failure) {
            setNote({ tone: 'error', text: `kiv may not be locked: ${errorText(failure)}` });
        }
        setBusy(false);
    };

    const save = async () => {
        const parsed = parseHubForm(form);
        if (parsed.errors.length > 0) {
            setNote({ tone: 'error', text: parsed.errors.join('\n') });
            return;
        }
        setBusy(true);
        try {
            const saved = await appApi.saveHubSettings(parsed.settings);
            onSnapshot(saved);
            setForm(hubFormFromSettings(saved.hub.settings));
            setEdited(false);
            setNote({ tone: 'ok', text: 'Saved. They apply the next time kiv starts the hub.' });
        } catch (failure) {
            // The settings are stored before they are applied.
            setEdited(false);
            setNote({ tone: 'error', text: `Saved, but: ${errorText(failure)}` });
        }
        setBusy(false);
    };

    const pickCheckout = async () => {
        let folder: string | null;
        try {
            folder = await pickFolder('The kiv checkout');
        } catch {
            return;
        }
        if (folder) {
            const picked = checkoutSettings(folder);
            setForm((current) => ({ ...current, python: picked.python, kiv_home: picked.kiv_home }));
            setEdited(true);
        }
    };

    const discard = () => {
        setForm(hubFormFromSettings(hub.settings));
        setEdited(false);
    };

    const up = hub.state === 'up' || hub.state === 'elsewhere';
    const guard = hub.guard_menu.line != null ? (guardTone(hub.guard?.state ?? 'unknown') ?? guardTone('unknown')) : undefined;
    const cleanExit = hub.run_at_start && !hub.switch_on && hub.state === 'stopped';

    return (
        <section aria-label="Hub">
            <div className="row">
                <h2>Hub</h2>
                <button type="button" onClick={() => fire(appApi.openHubLog)}>
                    Open hub log
                </button>
            </div>
            <p className={classes('status', hubTone(hub.state))}>{`${up ? '●' : '○'} ${hub.lines[0]}`}</p>
            <p className="muted small">{hub.lines[1]}</p>
            <p className="muted small">{hub.lines[2]}</p>

            {guard && (
                <>
                    <p className={classes('status', guard.tone)}>{`${guard.mark} ${hub.guard_menu.line}`}</p>
                    {hub.guard_menu.grant_camera && (
                        <p className="muted small">
                            The hub kiv runs cannot use the camera. On Linux your user account needs access to the
                            camera device (/dev/video*), usually through the video group.
                        </p>
                    )}
                    {(hub.guard_menu.lock_now || hub.guard_menu.grant_camera) && (
                        <div className="buttons">
                            {hub.guard_menu.lock_now && (
                                <button type="button" disabled={busy} onClick={() => void lock()}>
                                    Lock now
                                </button>
                            )}
                            {hub.guard_menu.grant_camera && (
                                <button type="button" onClick={() => fire(appApi.openCameraSettings)}>
                                    Grant camera access…
                                </button>
                            )}
                        </div>
                    )}
                </>
            )}

            <label className="check">
                <input
                    type="checkbox"
                    checked={hub.switch_on}
                    disabled={busy || notConfigured}
                    onChange={(event) => void switchHub(event.currentTarget.checked)}
                />
                Run the hub
            </label>
            <p className="muted small">
                {'kiv starts the hub, restarts it within seconds after a crash or a kill, leaves it stopped after '}
                <code>kiv hub stop</code>
                {', and stops it when kiv quits. It never starts a second hub next to one that is already running.'}
                {cleanExit &&
                    ' The hub exited cleanly, so the switch is off for now; kiv starts it again at its next start.'}
            </p>

            {note && <div className={note.tone === 'error' ? 'banner error' : 'banner'}>{note.text}</div>}

            <details open={open} onToggle={(event) => setOpen(event.currentTarget.open)}>
                <summary>How kiv starts the hub</summary>
                <div className="buttons">
                    <button type="button" onClick={() => void pickCheckout()}>
                        Use a kiv checkout…
                    </button>
                </div>
                {FIELDS.map((field) => (
                    <label className="field" key={field.key}>
                        <span>{field.label}</span>
                        {field.area ? (
                            <textarea
                                rows={3}
                                spellCheck={false}
                                value={form[field.key]}
                                onChange={(event) => change(field.key, event.currentTarget.value)}
                            />
                        ) : (
                            <input
                                type="text"
                                spellCheck={false}
                                inputMode={field.numeric ? 'numeric' : undefined}
                                placeholder={field.placeholder}
                                value={form[field.key]}
                                onChange={(event) => change(field.key, event.currentTarget.value)}
                            />
                        )}
                    </label>
                ))}
                <div className="buttons">
                    <button type="button" className="primary" disabled={busy || !edited} onClick={() => void save()}>
                        Save
                    </button>
                    {edited && (
                        <button type="button" onClick={discard}>
                            Discard
                        </button>
                    )}
                </div>
                <dl className="facts">
                    <dt>Runs</dt>
                    <dd>{hub.command != null ? <code>{hub.command}</code> : '(not set up)'}</dd>
                    <dt>Control API</dt>
                    <dd>{hub.control_url ?? '–'}</dd>
                    <dt>Hub log</dt>
                    <dd>{hub.hub_log ?? '–'}</dd>
                </dl>
            </details>
        </section>
    );
}

// ---- sleep -----------------------------------------------------------------

function SleepSection({
    snapshot,
    runAction,
}: {
    snapshot: Snapshot;
    runAction: (call: () => Promise<Snapshot>) => Promise<void>;
}) {
    const sleep = snapshot.sleep;
    return (
        <section aria-label="Sleep">
            <h2>Sleep</h2>
            <p className={classes('status', sleep.problem != null ? 'attention' : 'ok')}>
                {`${sleep.problem != null ? '◆' : '●'} ${snapshot.sleep_summary}`}
            </p>
            <div className="choices" role="radiogroup" aria-label="Sleep mode">
                {SLEEP_MODES.map(({ mode, title, detail }) => {
                    const available = sleepModeAvailable(mode, sleep);
                    const selected = sleep.effective === mode;
                    return (
                        <label
                            key={mode}
                            className={classes('choice', selected && 'active', !available && 'disabled')}
                        >
                            <input
                                type="radio"
                                name="sleep-mode"
                                value={mode}
                                checked={selected}
                                disabled={!available}
                                onChange={() => void runAction(() => appApi.setSleepMode(mode))}
                            />
                            <span>
                                <strong>{title}</strong>
                                {!available && ' · needs setup'}
                                <span className="muted small" style={{ display: 'block' }}>
                                    {detail}
                                </span>
                            </span>
                        </label>
                    );
                })}
            </div>
            {sleep.problem != null && <p className="muted small">{sleep.problem}</p>}
            {!sleep.lid_available && (
                <details>
                    <summary>Set up the lid-closed mode</summary>
                    <p>
                        It runs <code>pmset -a disablesleep 0|1</code> through one sudoers rule that allows only
                        that command. Linux has no pmset, so here kiv keeps awake on AC power instead. Where a pmset
                        command exists, run this once in a terminal from the kiv checkout (sudo asks for your
                        password):
                    </p>
                    <pre className="code">apps/kiv/sudoers/install-sudoers.sh</pre>
                    <p className="muted">
                        Remove it with <code>apps/kiv/sudoers/uninstall-sudoers.sh</code>. kiv picks the change up
                        within a few seconds.
                    </p>
                </details>
            )}
        </section>
    );
}

function classes(...names: Array<string | false | null | undefined>): string {
    return names.filter(Boolean).join(' ');
}


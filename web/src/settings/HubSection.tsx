// The settings window's hub section: its state, the switch and the lock,
// and the form of how kiv starts it.

import { useEffect, useReducer, useRef, useState } from 'react';

import { checkoutSettings, classes, guardTone, hubTone, parseHubForm, type HubForm } from '../format';
import { useHubActions, type Note } from '../hubActions';
import {
    lockGuard,
    openCameraSettings,
    openHubLog,
    pickFolder,
    saveHubSettings,
    setRunHub,
} from '../ipc/commands';
import { errorText } from '../ipc/errors';
import type { HubView, Snapshot } from '../snapshot';
import { fire } from './fire';
import { hubFormReducer, initialHubForm } from './hubForm';
import { TitleRow } from './sections';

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

export function HubSection({ hub, onSnapshot }: { hub: HubView; onSnapshot: (snapshot: Snapshot) => void }) {
    const [{ form, edited }, dispatch] = useReducer(hubFormReducer, hub.settings, initialHubForm);
    const [note, setNote] = useState<Note | null>(null);
    const { busy, setBusy, switchHub, lock } = useHubActions({
        setRunHub,
        lockGuard,
        onSnapshot,
        setNote,
        lockedTone: 'ok',
    });
    const notConfigured = hub.state === 'not_configured';
    const [open, setOpen] = useState(notConfigured);

    // The form follows the snapshot's settings while the user is not editing.
    const settingsKey = JSON.stringify(hub.settings);
    const latestSettings = useRef(hub.settings);
    latestSettings.current = hub.settings;
    useEffect(() => {
        dispatch({ type: 'follow', settings: latestSettings.current });
    }, [settingsKey]);

    // Open while the hub is not set up; closed once it leaves that state.
    const wasNotConfigured = useRef(notConfigured);
    useEffect(() => {
        if (wasNotConfigured.current !== notConfigured) {
            wasNotConfigured.current = notConfigured;
            setOpen(notConfigured);
        }
    }, [notConfigured]);

    const change = (key: keyof HubForm, value: string) => dispatch({ type: 'edit', key, value });

    const save = async () => {
        const parsed = parseHubForm(form);
        if (parsed.errors.length > 0) {
            setNote({ tone: 'error', text: parsed.errors.join('\n') });
            return;
        }
        setBusy(true);
        try {
            const saved = await saveHubSettings(parsed.settings);
            onSnapshot(saved);
            dispatch({ type: 'reset', settings: saved.hub.settings });
            setNote({ tone: 'ok', text: 'Saved. They apply the next time kiv starts the hub.' });
        } catch (failure) {
            // The settings are stored before they are applied.
            dispatch({ type: 'reset', settings: latestSettings.current });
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
            dispatch({ type: 'pick', ...checkoutSettings(folder) });
        }
    };

    const discard = () => dispatch({ type: 'reset', settings: hub.settings });

    const up = hub.state === 'up' || hub.state === 'elsewhere';
    const guard = hub.guard_menu.line != null ? (guardTone(hub.guard?.state ?? 'unknown') ?? guardTone('unknown')) : undefined;
    const cleanExit = hub.run_at_start && !hub.switch_on && hub.state === 'stopped';

    return (
        <section aria-label="Hub">
            <TitleRow title="Hub" action="Open hub log" onClick={() => fire(openHubLog)} />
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
                                <button type="button" onClick={() => fire(openCameraSettings)}>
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

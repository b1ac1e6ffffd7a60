// The menu-bar panel: a compact, menu-like summary of the app under the tray
// icon. It sizes its window to its content and answers keys like a menu.

import { useEffect, useRef, useState, type ReactNode } from 'react';

import './Panel.css';

import {
    LOGO_SVG,
    SLEEP_MODES,
    appKeyHint,
    classes,
    guardTone,
    hubTone,
    loginIsOn,
    sleepModeAvailable,
    sleepNote,
    type Tone,
} from '../format';
import { useHubActions, type Note } from '../hubActions';
import {
    checkUpdates,
    getSnapshot,
    lockGuard,
    newChat,
    openCameraSettings,
    openHubLog,
    openLog,
    openLoginItems,
    openSettings,
    openWizard,
    panelFit,
    panelHide,
    quit,
    setLaunchAtLogin,
    setRunHub,
    setSleepMode,
} from '../ipc/commands';
import { errorText } from '../ipc/errors';
import { useShownSnapshot, useSnapshotEvent } from '../ipc/events';
import type { SleepMode, Snapshot } from '../snapshot';
import { MODE_ICONS, PadlockIcon, PaperPlaneIcon, WarningIcon } from './icons';

function ignore(call: () => Promise<unknown>): void {
    call().catch(() => {});
}

/** Hides the panel, then runs the action without waiting for the hide. */
function hideThen(call: () => Promise<unknown>): () => void {
    return () => {
        ignore(panelHide);
        ignore(call);
    };
}

function Row({
    icon,
    chip,
    title,
    detail,
}: {
    icon: ReactNode;
    chip?: Tone;
    title: string;
    detail: string;
}) {
    return (
        <div className="row">
            <span className={classes('icon', chip)}>{icon}</span>
            <span className="text">
                <span className="title">{title}</span>
                <span className="detail" title={detail}>
                    {detail}
                </span>
            </span>
        </div>
    );
}

// What the panel draws of a snapshot: a change anywhere else (the hub's
// uptime in seconds, its pid, the settings) does not render it again.
function panelShows(snapshot: Snapshot) {
    const { hub, sleep, login } = snapshot;
    return [
        hub.switch_on,
        hub.state,
        hub.panel,
        hub.problem,
        hub.guard?.state ?? null,
        hub.guard_menu.lock_now,
        hub.guard_menu.grant_camera,
        sleep,
        login.status,
    ];
}

export default function Panel() {
    const [snapshot, setSnapshot] = useShownSnapshot(panelShows);
    const [note, setNote] = useState<Note | null>(null);
    const { busy, switchHub, lock } = useHubActions({
        setRunHub,
        lockGuard,
        onSnapshot: setSnapshot,
        setNote,
        lockedTone: 'info',
    });
    const panelRef = useRef<HTMLDivElement>(null);

    useEffect(() => {
        getSnapshot().then(setSnapshot, (failure) => setNote({ tone: 'error', text: errorText(failure) }));
    }, []);

    useSnapshotEvent(setSnapshot);

    // The window follows the content's height.
    useEffect(() => {
        const element = panelRef.current;
        if (!element || typeof ResizeObserver === 'undefined') {
            return;
        }
        let sent = -1;
        const observer = new ResizeObserver(() => {
            const height = Math.ceil(element.getBoundingClientRect().height);
            if (height !== sent) {
                sent = height;
                ignore(() => panelFit(height));
            }
        });
        observer.observe(element);
        return () => observer.disconnect();
    }, []);

    useEffect(() => {
        // Only Escape is the page's: the hinted keys (Ctrl+Shift+N, Ctrl+Shift+, and
        // Ctrl+Shift+Q) are the app menu's, which the native side answers before the
        // page sees them, and Quit there asks first while the hub runs.
        const onKey = (event: KeyboardEvent) => {
            if (event.key === 'Escape') {
                event.preventDefault();
                ignore(panelHide);
            }
        };
        const onBlur = () => setNote(null);
        window.addEventListener('keydown', onKey);
        window.addEventListener('blur', onBlur);
        return () => {
            window.removeEventListener('keydown', onKey);
            window.removeEventListener('blur', onBlur);
        };
    }, []);

    const change = async (call: () => Promise<Snapshot>) => {
        try {
            setSnapshot(await call());
        } catch (failure) {
            setNote({ tone: 'error', text: errorText(failure) });
        }
    };

    if (!snapshot) {
        return (
            <div className="panel" ref={panelRef}>
                <div className="row sub">{note?.text ?? 'Loading…'}</div>
            </div>
        );
    }

    const { hub, sleep, login } = snapshot;
    const notConfigured = hub.state === 'not_configured';
    const guardText = hub.panel.guard;
    const guardAttention = guardTone(hub.guard?.state ?? 'unknown')?.tone === 'attention';
    const sleepText = sleepNote(sleep);
    const loginOn = loginIsOn(login.status);

    const chooseMode = (mode: SleepMode) => {
        if (mode !== sleep.effective) {
            void change(() => setSleepMode(mode));
        }
    };

    return (
        <div className="panel" ref={panelRef}>
            <div className="head">
                <span>Hub</span>
                <button
                    type="button"
                    className="switch"
                    role="switch"
                    aria-checked={hub.switch_on}
                    aria-label="Run the hub"
                    disabled={busy || notConfigured}
                    onClick={() => void switchHub(!hub.switch_on)}
                >
                    <span className="knob" />
                </button>
            </div>

            <div className="group">
                <div className="row">
                    <span
                        className={classes('coin', hubTone(hub.state))}
                        aria-hidden="true"
                        dangerouslySetInnerHTML={{ __html: LOGO_SVG }}
                    />
                    <span className="text">
                        <span className="title">{hub.panel.title}</span>
                        <span className="detail" title={hub.panel.detail}>
                            {hub.panel.detail}
                        </span>
                    </span>
                </div>
                {hub.problem != null ? (
                    <Row icon={<WarningIcon />} chip="attention" title="Problem" detail={hub.problem} />
                ) : (
                    <Row icon={<PaperPlaneIcon />} title="Telegram" detail={hub.panel.telegram} />
                )}
                <Row
                    icon={<WarningIcon />}
                    chip={hub.panel.crash === 'none' ? undefined : 'attention'}
                    title="Last crash"
                    detail={hub.panel.crash}
                />
                {guardText != null && (
                    <Row
                        icon={<PadlockIcon />}
                        chip={guardAttention ? 'attention' : undefined}
                        title="Guard"
                        detail={guardText}
                    />
                )}
                {guardText != null && hub.guard_menu.lock_now && (
                    <button type="button" className="item" disabled={busy} onClick={() => void lock()}>
                        Lock now
                    </button>
                )}
                {guardText != null && hub.guard_menu.grant_camera && (
                    <button type="button" className="item sub" onClick={hideThen(openCameraSettings)}>
                        Grant camera access…
                    </button>
                )}
                {notConfigured && (
                    <button type="button" className="item" onClick={() => ignore(openSettings)}>
                        Set up the hub…
                    </button>
                )}
            </div>

            {note && (
                <div className={classes('note', note.tone)} role="status">
                    {note.text}
                </div>
            )}

            <div className="rule" role="separator" />
            <div className="label">Sleep</div>
            {sleepText && <div className="note">{sleepText}</div>}
            <div className="group" role="radiogroup" aria-label="Sleep mode">
                {SLEEP_MODES.map(({ mode, title, detail }) => {
                    const available = sleepModeAvailable(mode, sleep);
                    const selected = sleep.effective === mode;
                    const ModeIcon = MODE_ICONS[mode];
                    return (
                        <div className="choice" key={mode}>
                            <button
                                type="button"
                                className="item"
                                role="radio"
                                aria-checked={selected}
                                disabled={!available}
                                title={detail}
                                onClick={() => chooseMode(mode)}
                            >
                                <span className={classes('icon', selected && 'selected')}>
                                    <ModeIcon />
                                </span>
                                {available ? (
                                    <span className="label-text">{title}</span>
                                ) : (
                                    <span className="text">
                                        <span className="label-text">{title}</span>
                                        <span className="detail">not available on Linux</span>
                                    </span>
                                )}
                            </button>
                        </div>
                    );
                })}
            </div>

            <div className="rule" role="separator" />
            <div className="group">
                <button type="button" className="item" onClick={hideThen(newChat)}>
                    <span className="label-text">New Chat Window</span>
                    <span className="key">{appKeyHint('N')}</span>
                </button>
            </div>

            <div className="rule" role="separator" />
            <div className="group">
                <button
                    type="button"
                    className="item"
                    role="switch"
                    aria-checked={loginOn}
                    onClick={() => void change(() => setLaunchAtLogin(!loginOn))}
                >
                    <span className="label-text">Launch at login</span>
                    <span className="switch small" aria-hidden="true">
                        <span className="knob" />
                    </span>
                </button>
                {login.status === 'requires_approval' && (
                    <button type="button" className="item sub" onClick={hideThen(openLoginItems)}>
                        Allow it…
                    </button>
                )}
                <button type="button" className="item" onClick={hideThen(openHubLog)}>
                    Open Hub Log
                </button>
                <button type="button" className="item" onClick={hideThen(openLog)}>
                    Open App Log
                </button>
                <button type="button" className="item" onClick={() => ignore(openSettings)}>
                    <span className="label-text">Settings…</span>
                    <span className="key">{appKeyHint(',')}</span>
                </button>
                <button type="button" className="item" onClick={() => ignore(openWizard)}>
                    Set up kiv…
                </button>
                <button type="button" className="item" onClick={hideThen(checkUpdates)}>
                    Check for Updates…
                </button>
            </div>

            <div className="rule" role="separator" />
            <div className="group">
                <button type="button" className="item" onClick={() => ignore(quit)}>
                    <span className="label-text">Quit kiv</span>
                    <span className="key">{appKeyHint('Q')}</span>
                </button>
            </div>
        </div>
    );
}

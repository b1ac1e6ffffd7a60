// The panels a feature run shows when one of its steps needs the user: an
// action to perform, a command to run in a terminal, the Telegram pairing, or
// the deploy of the spine.

import { lazy, Suspense, useEffect, useMemo, useState } from 'react';

import { openLink, ptyResize, ptyWrite, wizardPtyStart } from '../ipc/commands';
import type { PtyExit, TerminalBackend } from '../terminal/TerminalView';
import { classes, CommandLine, ErrorBanner, LinkButton } from './parts';
import {
    commandText,
    endText,
    initialPairing,
    initialSpine,
    reducePairing,
    reduceSpine,
    text,
    runStep,
    texts,
    type JsonObject,
    type NeedsUi,
} from './runs';
import type { Lang, Translator } from './texts';
import { useRun } from './useRun';

// The terminal is a large chunk that most runs of the wizard never need.
const TerminalView = lazy(() => import('../terminal/TerminalView'));

export const BOTFATHER_URL = 'https://t.me/BotFather';

export type Choice = 'done' | 'skip';

export interface PanelProps {
    t: Translator;
    lang: Lang;
    record: NeedsUi;
    busy: boolean;
    setBusy: (busy: boolean) => void;
    onContinue: (choice: Choice) => void;
}

function SkipStep({ t, busy, onContinue }: Pick<PanelProps, 't' | 'busy' | 'onContinue'>) {
    return (
        <button type="button" disabled={busy} onClick={() => onContinue('skip')}>
            {t('setup.skip_step')}
        </button>
    );
}

// ---- action ---------------------------------------------------------------------------

export function ActionPanel({ t, record, busy, onContinue }: PanelProps) {
    const action: JsonObject = record.action ?? {};
    const actionText = text(action.text);
    const command = commandText(action);
    const changes = texts(action.changes) ?? [];
    const script = text(action.script);
    const url = text(action.url);
    return (
        <div className="needs-ui card attention">
            <h3>{record.label}</h3>
            {record.summary && <p className="muted small">{record.summary}</p>}
            {actionText && <p className="pre-line">{actionText}</p>}
            {command && (
                <>
                    {!actionText && <p>{t('setup.action.run')}</p>}
                    <CommandLine t={t} command={command} />
                </>
            )}
            {action.sudo === true && <p className="small">{t('setup.action.sudo')}</p>}
            {changes.length > 0 && (
                <>
                    <p className="small">{t('setup.action.changes')}</p>
                    <ul className="small">
                        {changes.map((change, index) => (
                            <li key={index}>{change}</li>
                        ))}
                    </ul>
                </>
            )}
            {script && (
                <p className="small">
                    {t('setup.action.script')} <code>{script}</code>
                </p>
            )}
            <div className="buttons">
                {url && <LinkButton url={url}>{t('common.open')}</LinkButton>}
                <button type="button" className="primary" disabled={busy} onClick={() => onContinue('done')}>
                    {t('setup.done_check')}
                </button>
                <SkipStep t={t} busy={busy} onContinue={onContinue} />
            </div>
        </div>
    );
}

// ---- terminal ---------------------------------------------------------------------------

export function TerminalPanel({ t, lang, record, busy, setBusy, onContinue, guard }: PanelProps & { guard: boolean }) {
    const [attempt, setAttempt] = useState(0);
    const [exit, setExit] = useState<PtyExit | null>(null);
    const running = attempt > 0 && exit === null;

    // A terminal attempt keeps the whole wizard busy, until it ends or the
    // panel goes away.
    useEffect(() => {
        if (!running) {
            return;
        }
        setBusy(true);
        return () => setBusy(false);
    }, [running, setBusy]);

    const command = record.command;
    const pty = useMemo<TerminalBackend>(
        () => ({
            start: (cols, rows, onOutput, onExit) =>
                wizardPtyStart(command, lang, cols, rows, onOutput, onExit),
            write: (bytes) => ptyWrite(bytes),
            resize: (cols, rows) => ptyResize(cols, rows),
            openLink,
        }),
        [command, lang],
    );

    const exitNotice = (end: PtyExit) =>
        end.success
            ? t('setup.terminal.finished')
            : t('setup.terminal.failed', { code: end.code ?? end.signal ?? '?' });

    return (
        <div className="needs-ui card attention">
            <h3>{record.label}</h3>
            <p>{guard ? t('setup.guard.intro') : t('setup.terminal.intro')}</p>
            <CommandLine t={t} command={['kiv', ...command].join(' ')} />
            {attempt > 0 && (
                <Suspense fallback={<p className="muted">{t('common.loading')}</p>}>
                    <TerminalView
                        key={attempt}
                        once
                        className="wizard-terminal"
                        pty={pty}
                        exitNotice={exitNotice}
                        onExit={(end) => setExit(end)}
                    />
                </Suspense>
            )}
            <div className="buttons">
                {attempt === 0 && (
                    <button type="button" className="primary" disabled={busy} onClick={() => setAttempt(1)}>
                        {t('setup.terminal.start')}
                    </button>
                )}
                {exit?.success && (
                    <button type="button" className="primary" onClick={() => onContinue('done')}>
                        {t('setup.continue')}
                    </button>
                )}
                {exit && !exit.success && (
                    <button
                        type="button"
                        className="primary"
                        onClick={() => {
                            setExit(null);
                            setAttempt((n) => n + 1);
                        }}
                    >
                        {t('nav.retry')}
                    </button>
                )}
                {!running && <SkipStep t={t} busy={busy} onContinue={onContinue} />}
            </div>
        </div>
    );
}

// ---- Telegram pairing -------------------------------------------------------------------

export function PairingPanel({ t, lang, busy, setBusy, onContinue }: PanelProps) {
    const [token, setToken] = useState('');
    const run = useRun(reducePairing, initialPairing, setBusy);
    const pairing = run.state;

    const pair = () => {
        const typed = token.trim();
        setToken('');
        void run.start((onEvent) =>
            runStep({ kind: 'telegram_pair' }, { token: typed === '' ? null : typed }, lang, onEvent),
        );
    };

    const formShows = !run.running && !pairing.paired && (!pairing.code || !!pairing.error);
    const code = pairing.code;

    return (
        <div className="needs-ui card attention">
            <p>{t('telegram.intro')}</p>
            {pairing.notes.map((note, index) => (
                <p key={index} className="muted small">
                    {note}
                </p>
            ))}
            {pairing.bot && <p className="status ok">{`● ${t('telegram.bot', { bot: pairing.bot })}`}</p>}
            {code && !pairing.paired && !pairing.error && (
                <>
                    <p>{t('telegram.code')}</p>
                    <p className="pair-code">{`/start ${code.code}`}</p>
                    {code.link && (
                        <div className="buttons">
                            <LinkButton url={code.link} primary>
                                {t('telegram.open')}
                            </LinkButton>
                        </div>
                    )}
                    {pairing.waiting && <p className="muted small">{`◌ ${t('telegram.waiting')}`}</p>}
                </>
            )}
            {pairing.paired && (
                <p className="status ok">{`● ${t('telegram.paired', { name: pairing.paired.name })}`}</p>
            )}
            <ErrorBanner>{pairing.error?.message || run.failure}</ErrorBanner>
            {formShows && (
                <>
                    <div className="field-row">
                        <label className="field">
                            <span>{t('telegram.token')}</span>
                            <input
                                type="password"
                                autoComplete="off"
                                spellCheck={false}
                                disabled={busy}
                                value={token}
                                onChange={(event) => setToken(event.target.value)}
                            />
                        </label>
                        <LinkButton url={BOTFATHER_URL}>{t('telegram.botfather')}</LinkButton>
                    </div>
                    <p className="muted small">{t('telegram.keep')}</p>
                </>
            )}
            <div className="buttons">
                {formShows && (
                    <button type="button" className="primary" disabled={busy} onClick={pair}>
                        {t('telegram.pair')}
                    </button>
                )}
                {pairing.paired && (
                    <button type="button" className="primary" onClick={() => onContinue('done')}>
                        {t('setup.continue')}
                    </button>
                )}
                {!run.running && !pairing.paired && <SkipStep t={t} busy={busy} onContinue={onContinue} />}
            </div>
        </div>
    );
}

// ---- spine deploy ------------------------------------------------------------------------

export const SPINE_PROGRESS_LINES = 8;

export function SpinePanel({ t, lang, record, busy, setBusy, onContinue }: PanelProps) {
    const folder = record.command[3] ?? '';
    const [token, setToken] = useState('');
    const [account, setAccount] = useState('');
    const run = useRun(reduceSpine, initialSpine, setBusy);
    const spine = run.state;

    const deploy = (input: JsonObject) => {
        setToken('');
        void run.start((onEvent) => runStep({ kind: 'spine_deploy', dir: folder }, input, lang, onEvent));
    };

    const askToken = !run.running && spine.needToken !== null && !spine.done;
    const offerAccount = !run.running && (spine.accounts?.length ?? 0) > 0 && !spine.done;
    const failed = spine.error !== null || run.failure !== null;
    const banner = spine.error || run.failure || (!askToken && !offerAccount ? endText(t, run.ended) : undefined);

    return (
        <div className="needs-ui card attention">
            <p>{t('spine.intro')}</p>
            <p>
                <code>{folder}</code>
            </p>
            {spine.progress.length > 0 && (
                <ul className="small progress">
                    {spine.progress.slice(-SPINE_PROGRESS_LINES).map((entry, index) => (
                        <li key={index}>{entry.text}</li>
                    ))}
                </ul>
            )}
            {askToken && spine.needToken && (
                <div className="card">
                    <p>{t('spine.need_token')}</p>
                    <ul className="small">
                        {spine.needToken.permissions.map((permission, index) => (
                            <li key={index}>{permission}</li>
                        ))}
                    </ul>
                    <div className="buttons">
                        <LinkButton url={spine.needToken.link} primary>
                            {t('spine.open')}
                        </LinkButton>
                    </div>
                    <label className="field">
                        <span>{t('spine.token')}</span>
                        <input
                            type="password"
                            autoComplete="off"
                            spellCheck={false}
                            disabled={busy}
                            value={token}
                            onChange={(event) => setToken(event.target.value)}
                        />
                    </label>
                </div>
            )}
            {offerAccount && (
                <div className="choices" role="radiogroup" aria-label={t('spine.account')}>
                    <p>{spine.message ?? t('spine.account')}</p>
                    {(spine.accounts ?? []).map((entry, index) => {
                        const id = text(entry.id) ?? String(entry.id ?? '');
                        return (
                            <label key={`${id}:${index}`} className={classes('choice', account === id && 'active')}>
                                <input
                                    type="radio"
                                    name="spine-account"
                                    checked={account === id}
                                    disabled={busy}
                                    onChange={() => setAccount(id)}
                                />
                                <strong>{text(entry.name) ?? id}</strong>
                            </label>
                        );
                    })}
                </div>
            )}
            {spine.done && (
                <>
                    <p className="status ok">{`● ${t('spine.done', { url: spine.done.url })}`}</p>
                    {!spine.done.healthy && <p className="muted small">{t('spine.unhealthy')}</p>}
                </>
            )}
            {!run.running && <ErrorBanner>{banner}</ErrorBanner>}
            <div className="buttons">
                {!run.running && !spine.done && !askToken && !offerAccount && (
                    <button type="button" className="primary" disabled={busy} onClick={() => deploy({})}>
                        {failed ? t('nav.retry') : t('spine.deploy')}
                    </button>
                )}
                {askToken && (
                    <button
                        type="button"
                        className="primary"
                        disabled={busy || token.trim() === ''}
                        onClick={() => deploy({ token: token.trim() })}
                    >
                        {t('nav.continue')}
                    </button>
                )}
                {offerAccount && (
                    <button
                        type="button"
                        className="primary"
                        disabled={busy || account === ''}
                        onClick={() => deploy({ account_id: account })}
                    >
                        {t('nav.continue')}
                    </button>
                )}
                {spine.done && (
                    <button type="button" className="primary" onClick={() => onContinue('done')}>
                        {t('setup.continue')}
                    </button>
                )}
                {!run.running && !spine.done && <SkipStep t={t} busy={busy} onContinue={onContinue} />}
            </div>
        </div>
    );
}

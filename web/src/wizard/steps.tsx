// The wizard's plain steps: language, installation, model key, about you and
// the summary.

import { useEffect, useState } from 'react';

import { newChat, openSettings, setRunHub, type InstallWhat, type JsonObject } from '../ipc/commands';
import { errorText } from '../ipc/errors';
import { featuresOf, summaryState } from './features';
import { Badge, classes, ErrorBanner, Footer, LinkButton, OutputPanel, Placeholder, type StepProps } from './parts';
import {
    checkMark,
    endText,
    initialRun,
    installStep,
    object,
    reduceRun,
    runStep,
    text,
} from './runs';
import { stepBefore, type StepId } from './state';
import type { Lang } from './texts';
import { useRun } from './useRun';

export const UV_INSTALLER_URL = 'https://astral.sh/uv/install.sh';
export const UV_DOCS_URL = 'https://docs.astral.sh/uv/';

export const PROVIDERS = ['anthropic', 'openai', 'gemini', 'bedrock', 'fake'] as const;
export type Provider = (typeof PROVIDERS)[number];

export const KEY_PAGES: Partial<Record<Provider, string>> = {
    anthropic: 'https://console.anthropic.com/settings/keys',
    openai: 'https://platform.openai.com/api-keys',
    gemini: 'https://aistudio.google.com/app/apikey',
};

function back(props: StepProps, step: StepId) {
    return () => props.dispatch({ type: 'go', step: stepBefore(step) });
}

function skip(props: StepProps, step: StepId) {
    return () => props.dispatch({ type: 'skip', step });
}

// ---- language ---------------------------------------------------------------------

export function LanguageStep({ t, state, dispatch }: StepProps) {
    const choices: Lang[] = ['en', 'tr'];
    return (
        <div className="wizard-step">
            <h1>{t('language.title')}</h1>
            <p>{t('language.body')}</p>
            <div className="choices" role="radiogroup" aria-label={t('step.language')}>
                {choices.map((lang) => (
                    <label key={lang} className={classes('choice', state.lang === lang && 'active')}>
                        <input
                            type="radio"
                            name="wizard-language"
                            checked={state.lang === lang}
                            onChange={() => dispatch({ type: 'lang', lang })}
                        />
                        <span>{t(`language.${lang}`)}</span>
                    </label>
                ))}
            </div>
            <Footer t={t} busy={false}>
                <button
                    type="button"
                    className="primary"
                    onClick={() => dispatch({ type: 'complete', step: 'language' })}
                >
                    {t('nav.next')}
                </button>
            </Footer>
        </div>
    );
}

// ---- install ----------------------------------------------------------------------

interface FoundKiv {
    python: string;
    home: string;
    kind: string;
    version: string;
    uv_tool: boolean;
}

function foundKiv(discovery: JsonObject | null): FoundKiv | null {
    const kiv = object(discovery?.kiv);
    if (!kiv) {
        return null;
    }
    return {
        python: text(kiv.python) ?? '',
        home: text(kiv.home) ?? '',
        kind: text(kiv.kind) ?? '',
        version: text(kiv.version) ?? '',
        uv_tool: kiv.uv_tool === true,
    };
}

export function InstallStep(props: StepProps) {
    const { t, dispatch, discovery, discovering, problem, busy, setBusy, rediscover } = props;
    const run = useRun(reduceRun, initialRun, setBusy);
    const kiv = foundKiv(discovery);
    const uv = text(discovery?.uv) ?? null;
    const installVersion = text(discovery?.install_version);
    const rejected = Array.isArray(discovery?.rejected)
        ? discovery.rejected.map(object).filter((r) => r !== undefined)
        : [];
    const searched = !discovering;

    const install = async (what: InstallWhat) => {
        const result = await run.start((onEvent) => installStep(what, onEvent));
        const found = await rediscover();
        // uv alone is not what the user asked for: go on to kiv at once, in
        // the same output panel.
        if (what === 'uv' && result.ended?.code === 0 && found && text(found.uv) && !object(found.kiv)) {
            await run.start(
                (onEvent) => installStep('kiv', onEvent),
                (state) => ({ ...state, done: null, error: null }),
            );
            await rediscover();
        }
    };

    const errorTextShown = run.failure ?? run.state.error?.message ?? endText(t, run.ended);

    return (
        <div className="wizard-step">
            <h1>{t('install.title')}</h1>
            {discovering && !kiv && <p className="muted">{t('install.looking')}</p>}
            {kiv && (
                <div className="card">
                    <p className="status ok">{`● ${t('install.found', { version: kiv.version })}`}</p>
                    <dl className="facts">
                        <dt>{t('install.python')}</dt>
                        <dd>
                            <code>{kiv.python}</code>
                        </dd>
                        <dt>{t('install.home')}</dt>
                        <dd>
                            <code>{kiv.home}</code>
                        </dd>
                        <dt>{t('install.via')}</dt>
                        <dd>{t(`install.kind.${kiv.kind}`)}</dd>
                    </dl>
                    {(discovery?.saved_hub === true || discovery?.saved_chat === true) && (
                        <p className="muted small">{t('install.saved')}</p>
                    )}
                </div>
            )}
            {kiv && problem?.code === 'too_old' && (
                <div className="card attention">
                    <p>{t('install.too_old', { version: kiv.version })}</p>
                    {kiv.uv_tool && uv ? (
                        <div className="buttons">
                            <button
                                type="button"
                                className="primary"
                                disabled={busy}
                                onClick={() => void install('upgrade')}
                            >
                                {t('install.upgrade')}
                            </button>
                        </div>
                    ) : (
                        <p className="muted">{t('install.upgrade_checkout')}</p>
                    )}
                </div>
            )}
            {kiv && problem?.code === 'failed' && (
                <ErrorBanner>{`${t('install.status_failed')} ${problem.message}`}</ErrorBanner>
            )}
            {!kiv && searched && problem?.code === 'failed' && <ErrorBanner>{problem.message}</ErrorBanner>}
            {!kiv && searched && uv && (
                <div className="card">
                    <p>{t('install.missing')}</p>
                    {installVersion && (
                        <p className="muted small">{t('install.version', { version: installVersion })}</p>
                    )}
                    <div className="buttons">
                        <button type="button" className="primary" disabled={busy} onClick={() => void install('kiv')}>
                            {t('install.kiv')}
                        </button>
                    </div>
                </div>
            )}
            {!kiv && searched && !uv && (
                <div className="card">
                    <p>{t('install.no_uv', { url: UV_INSTALLER_URL })}</p>
                    <div className="buttons">
                        <button type="button" className="primary" disabled={busy} onClick={() => void install('uv')}>
                            {t('install.uv')}
                        </button>
                        <LinkButton url={UV_DOCS_URL}>{t('install.uv_docs')}</LinkButton>
                    </div>
                </div>
            )}
            {run.running && <p className="muted">{t('install.running')}</p>}
            {run.running && run.state.phase === 'install' && run.state.logs.length === 0 && (
                <p className="muted">uv tool install …</p>
            )}
            {!run.running && <ErrorBanner>{errorTextShown}</ErrorBanner>}
            <OutputPanel t={t} logs={run.state.logs} open={run.running || !!errorTextShown} />
            {rejected.length > 0 && (
                <details className="rejected">
                    <summary>{t('install.rejected')}</summary>
                    <ul className="small">
                        {rejected.map((entry, index) => (
                            <li key={index}>{`${text(entry.python) ?? ''}: ${text(entry.problem) ?? ''}`}</li>
                        ))}
                    </ul>
                </details>
            )}
            <Footer t={t} busy={busy} onBack={back(props, 'install')} onSkip={skip(props, 'install')}>
                {!kiv && searched && (
                    <button type="button" disabled={busy} onClick={() => void rediscover()}>
                        {t('install.recheck')}
                    </button>
                )}
                <button
                    type="button"
                    className="primary"
                    disabled={busy || !kiv || problem?.code === 'too_old'}
                    onClick={() => dispatch({ type: 'complete', step: 'install' })}
                >
                    {t('nav.next')}
                </button>
            </Footer>
        </div>
    );
}

// ---- model key ----------------------------------------------------------------------

export function KeyStep(props: StepProps) {
    const { t, state, dispatch, status, busy, setBusy, reload } = props;
    const [provider, setProvider] = useState<Provider>('anthropic');
    const [key, setKey] = useState('');
    const run = useRun(reduceRun, initialRun, setBusy);

    if (!status) {
        return <Placeholder props={props} step="key" />;
    }
    const home = text(status.home) ?? '';
    if (status.config === true) {
        return (
            <div className="wizard-step">
                <h1>{t('key.title')}</h1>
                <p>{t('key.configured', { home })}</p>
                <Footer t={t} busy={busy} onBack={back(props, 'key')} onSkip={skip(props, 'key')}>
                    <button
                        type="button"
                        className="primary"
                        disabled={busy}
                        onClick={() => dispatch({ type: 'complete', step: 'key' })}
                    >
                        {t('nav.next')}
                    </button>
                </Footer>
            </div>
        );
    }

    const needsKey = provider === 'anthropic' || provider === 'openai' || provider === 'gemini';
    const canSave = !busy && (!needsKey || key.trim() !== '');

    const save = async () => {
        const inputs: Record<string, string> = { language: state.lang, provider };
        if (needsKey) {
            inputs.key = key.trim();
        }
        // The key never stays in the page once it is on its way.
        setKey('');
        const result = await run.start((onEvent) =>
            runStep({ kind: 'run', target: 'init' }, { inputs }, state.lang, onEvent),
        );
        if (result.ended?.code === 0 && result.state.done?.ok) {
            await reload();
            dispatch({ type: 'complete', step: 'key' });
        }
    };

    const failedStep = run.state.steps.find((step) => step.status === 'failed');
    const keyPage = KEY_PAGES[provider];

    return (
        <div className="wizard-step">
            <h1>{t('key.title')}</h1>
            <p>{t('key.body', { home })}</p>
            <div className="choices" role="radiogroup" aria-label={t('key.provider')}>
                {PROVIDERS.map((id) => (
                    <label key={id} className={classes('choice', provider === id && 'active', busy && 'disabled')}>
                        <input
                            type="radio"
                            name="wizard-provider"
                            checked={provider === id}
                            disabled={busy}
                            onChange={() => setProvider(id)}
                        />
                        <span>{t(`key.provider.${id}`)}</span>
                    </label>
                ))}
            </div>
            {needsKey && (
                <div className="field-row">
                    <label className="field">
                        <span>{t('key.key')}</span>
                        <input
                            type="password"
                            autoComplete="off"
                            spellCheck={false}
                            value={key}
                            onChange={(event) => setKey(event.target.value)}
                            onKeyDown={(event) => {
                                if (event.key === 'Enter' && canSave) {
                                    event.preventDefault();
                                    void save();
                                }
                            }}
                        />
                    </label>
                    {keyPage && <LinkButton url={keyPage}>{t('key.get')}</LinkButton>}
                </div>
            )}
            {provider === 'bedrock' && <p className="muted small">{t('key.bedrock')}</p>}
            {provider === 'fake' && <p className="muted small">{t('key.fake')}</p>}
            {run.running && <p className="muted">{t('key.saving')}</p>}
            <ErrorBanner>
                {run.failure ??
                    run.state.error?.message ??
                    failedStep?.detail ??
                    (run.running ? undefined : endText(t, run.ended))}
            </ErrorBanner>
            <OutputPanel t={t} logs={run.state.logs} open={!!failedStep} />
            <Footer t={t} busy={busy} onBack={back(props, 'key')} onSkip={skip(props, 'key')}>
                <button type="button" className="primary" disabled={!canSave} onClick={() => void save()}>
                    {t('key.save')}
                </button>
            </Footer>
        </div>
    );
}

// ---- about you ----------------------------------------------------------------------

export function AboutStep(props: StepProps) {
    const { t, state, dispatch, status, busy, setBusy, reload } = props;
    const [name, setName] = useState('');
    const [address, setAddress] = useState('');
    const [languages, setLanguages] = useState('');
    const run = useRun(reduceRun, initialRun, setBusy);

    if (!status) {
        return <Placeholder props={props} step="about" />;
    }
    if (status.about === true) {
        return (
            <div className="wizard-step">
                <h1>{t('about.title')}</h1>
                <p>{t('about.configured')}</p>
                <Footer t={t} busy={busy} onBack={back(props, 'about')} onSkip={skip(props, 'about')}>
                    <button
                        type="button"
                        className="primary"
                        disabled={busy}
                        onClick={() => dispatch({ type: 'complete', step: 'about' })}
                    >
                        {t('nav.next')}
                    </button>
                </Footer>
            </div>
        );
    }

    const save = async () => {
        const result = await run.start((onEvent) =>
            runStep(
                { kind: 'run', target: 'about' },
                { inputs: { name, address, languages } },
                state.lang,
                onEvent,
            ),
        );
        if (result.ended?.code === 0) {
            await reload();
            dispatch({ type: 'complete', step: 'about' });
        }
    };

    const field = (label: string, value: string, set: (value: string) => void) => (
        <label className="field">
            <span>{label}</span>
            <input type="text" value={value} disabled={busy} onChange={(event) => set(event.target.value)} />
        </label>
    );

    return (
        <div className="wizard-step">
            <h1>{t('about.title')}</h1>
            <p>{t('about.body')}</p>
            {field(t('about.name'), name, setName)}
            {field(t('about.address'), address, setAddress)}
            {field(t('about.languages'), languages, setLanguages)}
            <ErrorBanner>{run.failure ?? run.state.error?.message ?? endText(t, run.ended)}</ErrorBanner>
            <Footer t={t} busy={busy} onBack={back(props, 'about')} onSkip={skip(props, 'about')}>
                <button
                    type="button"
                    className="primary"
                    disabled={busy || name.trim() === ''}
                    onClick={() => void save()}
                >
                    {t('about.save')}
                </button>
            </Footer>
        </div>
    );
}

// ---- summary ------------------------------------------------------------------------

export function SummaryStep(props: StepProps) {
    const { t, state, dispatch, discovery, status, busy, setBusy, reload } = props;
    const [hubNote, setHubNote] = useState<{ text: string; error: boolean } | null>(null);
    const run = useRun(reduceRun, initialRun, setBusy);

    useEffect(() => {
        void reload();
        dispatch({ type: 'complete', step: 'summary' });
        // Once each time the step is shown.
    }, []);

    const hubReady = discovery?.hub_ready === true;
    const found = !!object(discovery?.kiv);
    const features = featuresOf(status).filter((feature) => feature.available);

    const startHub = async () => {
        setHubNote(null);
        try {
            const reply = await setRunHub(true);
            setHubNote({ text: text(object(reply)?.message) ?? t('summary.hub_started'), error: false });
        } catch (error) {
            setHubNote({ text: errorText(error), error: true });
        }
    };

    const doctor = () =>
        void run.start((onEvent) => runStep({ kind: 'run', target: 'doctor' }, null, state.lang, onEvent));

    return (
        <div className="wizard-step">
            <h1>{t('summary.title')}</h1>
            <p>{t('summary.body')}</p>
            <ul className="summary-list">
                <li>
                    <span>{t('summary.key')}</span>
                    {status?.config === true ? (
                        <Badge kind="done">{t('summary.key.set')}</Badge>
                    ) : (
                        <Badge kind="skipped">{t('summary.key.skipped')}</Badge>
                    )}
                </li>
                <li>
                    <span>{t('summary.about')}</span>
                    {status?.about === true ? (
                        <Badge kind="done">{t('summary.key.set')}</Badge>
                    ) : (
                        <Badge kind="skipped">{t('summary.key.skipped')}</Badge>
                    )}
                </li>
                {features.map((feature) => {
                    const summary = summaryState(feature, state.chosen, state.outcomes);
                    return (
                        <li key={feature.id}>
                            <span>{feature.label}</span>
                            {summary === 'on' ? (
                                <Badge kind="done">{t('setup.outcome.done')}</Badge>
                            ) : summary === 'not_chosen' ? (
                                <Badge kind="not_chosen">{t('summary.chosen')}</Badge>
                            ) : (
                                <Badge kind={summary}>{t(`setup.outcome.${summary}`)}</Badge>
                            )}
                        </li>
                    );
                })}
            </ul>
            <div className="big-buttons">
                <button type="button" className="primary" onClick={() => void newChat().catch(() => {})}>
                    {t('summary.chat')}
                </button>
                <button type="button" disabled={!hubReady} onClick={() => void startHub()}>
                    {t('summary.hub')}
                </button>
                <button type="button" onClick={() => void openSettings().catch(() => {})}>
                    {t('summary.settings')}
                </button>
            </div>
            {!hubReady && <p className="muted small">{t('summary.hub_not_ready')}</p>}
            {hubNote && (
                <p className={classes('banner', hubNote.error && 'error')} role={hubNote.error ? 'alert' : 'status'}>
                    {hubNote.text}
                </p>
            )}
            {found && (
                <div className="card">
                    <h2>{t('summary.doctor')}</h2>
                    <div className="buttons">
                        <button type="button" disabled={busy} onClick={doctor}>
                            {t('summary.doctor_run')}
                        </button>
                    </div>
                    {(run.state.done?.checks ?? []).length > 0 && (
                        <ul className="checks">
                            {(run.state.done?.checks ?? []).map((check, index) => (
                                <li key={index}>
                                    {`${checkMark(check.status)} `}
                                    <strong>{text(check.name) ?? ''}</strong> {text(check.detail) ?? ''}
                                </li>
                            ))}
                        </ul>
                    )}
                    <ErrorBanner>{run.failure ?? run.state.error?.message ?? endText(t, run.ended)}</ErrorBanner>
                </div>
            )}
            <Footer t={t} busy={busy} onBack={back(props, 'summary')} />
        </div>
    );
}

// The feature steps: one card per chosen feature, which runs the feature's
// setup steps, stops where a step needs the user and goes on afterwards.

import { useEffect, useState } from 'react';

import { setLaunchAtLogin, setRunHub } from '../ipc/commands';
import { errorText } from '../ipc/errors';

import {
    defaultPicks,
    defaultValues,
    featuresOf,
    formatValue,
    inputFields,
    inputsToSend,
    pendingAfter,
    PHONE_KEYS,
    runOutcome,
    setupKind,
    type Feature,
} from './features';
import { ActionPanel, PairingPanel, SpinePanel, TerminalPanel, type Choice, type PanelProps } from './panels';
import {
    Badge,
    classes,
    wordFor,
    ErrorBanner,
    Footer,
    LinkButton,
    OutputPanel,
    Placeholder,
    type StepProps,
} from './parts';
import {
    checkMark,
    endText,
    initialRun,
    needsUiKind,
    object,
    reduceRun,
    runStep,
    text,
    type JsonObject,
    type RunState,
    type RunStep,
} from './runs';
import type { Translator } from './texts';
import { useRun } from './useRun';

export function SetupStep(props: StepProps) {
    const { t, state, dispatch, status, busy } = props;
    if (!status) {
        return <Placeholder props={props} step="setup" />;
    }
    const cards = featuresOf(status).filter((feature) => feature.available && state.chosen.includes(feature.id));
    const anyFailed = Object.values(state.outcomes).includes('failed');
    return (
        <div className="wizard-step">
            <h1>{t('setup.title')}</h1>
            <p>{cards.length > 0 ? t('setup.body') : t('setup.none')}</p>
            {cards.map((feature) => (
                <FeatureCard key={feature.id} props={props} feature={feature} />
            ))}
            <Footer
                t={t}
                busy={busy}
                onBack={() => dispatch({ type: 'go', step: 'permissions' })}
                onSkip={() => dispatch({ type: 'skip', step: 'setup' })}
            >
                <button
                    type="button"
                    className="primary"
                    disabled={busy}
                    onClick={() => dispatch({ type: 'complete', step: 'setup', mark: anyFailed ? 'failed' : 'done' })}
                >
                    {t('nav.next')}
                </button>
            </Footer>
        </div>
    );
}

function FeatureCard({ props, feature }: { props: StepProps; feature: Feature }) {
    const { t, state, dispatch, status } = props;
    const kind = setupKind(status ?? {}, feature);
    const outcome = state.outcomes[feature.id];

    useEffect(() => {
        if ((kind === 'this_app' || kind === 'nothing') && !outcome) {
            dispatch({ type: 'outcome', feature: feature.id, outcome: 'done' });
        }
    }, [kind, outcome, feature.id, dispatch]);

    return (
        <section className="card feature-card" aria-label={feature.label}>
            <div className="card-head">
                <h2>{feature.label}</h2>
                {outcome && <Badge kind={outcome}>{t(`setup.outcome.${outcome}`)}</Badge>}
            </div>
            {kind === 'this_app' && <p className="muted small">{t('setup.this_app')}</p>}
            {kind === 'nothing' && <p className="muted small">{feature.description}</p>}
            {kind === 'app_autostart' && <AutostartCard props={props} feature={feature} />}
            {kind === 'run' && <FeatureRun props={props} feature={feature} />}
        </section>
    );
}

function AutostartCard({ props, feature }: { props: StepProps; feature: Feature }) {
    const { t, state, dispatch, busy } = props;
    const [message, setMessage] = useState<string | null>(null);
    const done = state.outcomes[feature.id] === 'done';

    const turnOn = async () => {
        setMessage(null);
        try {
            const reply = await setRunHub(true);
            const note = text(object(reply)?.message);
            if (note) {
                setMessage(note);
            }
            await setLaunchAtLogin(true);
            dispatch({ type: 'outcome', feature: feature.id, outcome: 'done' });
        } catch (error) {
            setMessage(errorText(error));
        }
    };

    return (
        <>
            <p className="muted small">{t('features.autostart')}</p>
            {done ? (
                <p className="status ok">{`● ${t('setup.autostart.done')}`}</p>
            ) : (
                <div className="buttons">
                    <button type="button" className="primary" disabled={busy} onClick={() => void turnOn()}>
                        {t('setup.autostart.do')}
                    </button>
                </div>
            )}
            <ErrorBanner>{message}</ErrorBanner>
        </>
    );
}

function FeatureRun({ props, feature }: { props: StepProps; feature: Feature }) {
    const { t, state, dispatch, busy, setBusy } = props;
    const [picks, setPicks] = useState<string[]>(() => defaultPicks(feature));
    const [values, setValues] = useState<Record<string, string>>(() => defaultValues(feature));
    const [results, setResults] = useState<JsonObject[]>([]);
    const [skippedAny, setSkippedAny] = useState(false);
    const run = useRun(reduceRun, initialRun, setBusy);
    const outcome = state.outcomes[feature.id];
    const record = run.state.needsUi;

    const runSteps = async (
        stepIds: string[],
        before: JsonObject[],
        skipped: boolean,
        prepare?: (state: RunState) => RunState,
    ) => {
        const inputs = inputsToSend(feature, stepIds, values);
        // Secrets are sent once: typed again for another run, never kept.
        const secrets = inputFields(feature, picks).filter((input) => input.secret);
        if (secrets.length > 0) {
            setValues((current) => {
                const next = { ...current };
                for (const input of secrets) {
                    next[input.name] = '';
                }
                return next;
            });
        }
        const result = await run.start(
            (onEvent) =>
                runStep(
                    { kind: 'run', target: feature.id },
                    { steps: stepIds, inputs },
                    state.lang,
                    onEvent,
                ),
            prepare,
        );
        const collected = [
            ...before,
            ...(result.state.done?.results ?? []).filter((entry) => entry.status !== 'needs_ui'),
        ];
        setResults(collected);
        if (!result.state.needsUi) {
            const failed = result.failure !== null || result.state.error !== null || result.state.done === null;
            dispatch({
                type: 'outcome',
                feature: feature.id,
                outcome: failed ? 'failed' : runOutcome(collected, skipped),
            });
        }
    };

    const setUp = () => {
        setResults([]);
        setSkippedAny(false);
        void runSteps(picks, [], false);
    };

    const continueAfter = (choice: Choice) => {
        const waiting = run.state.needsUi;
        if (!waiting) {
            return;
        }
        const pending = run.state.done?.pending ?? [];
        const skipped = skippedAny || choice === 'skip';
        setSkippedAny(skipped);
        const status = choice === 'skip' ? 'skipped' : needsUiKind(waiting) === 'action' ? 'checking' : 'done';
        void runSteps(pendingAfter(pending, waiting.step, choice), results, skipped, (current) => ({
            ...current,
            needsUi: null,
            done: null,
            error: null,
            steps: current.steps.map((step) => (step.id === waiting.step ? { ...step, status } : step)),
        }));
    };

    const started =
        run.state.steps.length > 0 ||
        run.running ||
        run.failure !== null ||
        run.state.error !== null ||
        outcome !== undefined;
    const togglePick = (id: string, on: boolean) => {
        const next = new Set(picks);
        if (on) {
            next.add(id);
        } else {
            next.delete(id);
        }
        setPicks(feature.steps.map((step) => step.id).filter((stepId) => next.has(stepId)));
    };

    const panelProps: PanelProps | null = record
        ? { t, lang: state.lang, record, busy, setBusy, onContinue: continueAfter }
        : null;
    const kind = record ? needsUiKind(record) : null;
    const problemText = run.failure ?? run.state.error?.message;

    return (
        <>
            {feature.description && <p className="muted small">{feature.description}</p>}
            {!started && (
                <>
                    <div className="picks">
                        {feature.steps.map((step) => (
                            <label key={step.id} className="check">
                                <input
                                    type="checkbox"
                                    checked={picks.includes(step.id)}
                                    disabled={busy}
                                    onChange={(event) => togglePick(step.id, event.target.checked)}
                                />
                                <span>
                                    {step.label}
                                    {step.optional && <span className="muted">{` · ${t('setup.optional')}`}</span>}
                                </span>
                            </label>
                        ))}
                    </div>
                    {inputFields(feature, picks).map((input) => (
                        <label key={input.name} className="field">
                            <span>{input.label}</span>
                            <input
                                type={input.secret ? 'password' : 'text'}
                                autoComplete="off"
                                spellCheck={false}
                                disabled={busy}
                                value={values[input.name] ?? ''}
                                onChange={(event) => {
                                    const value = event.target.value;
                                    setValues((current) => ({ ...current, [input.name]: value }));
                                }}
                            />
                        </label>
                    ))}
                </>
            )}
            {run.state.steps.length > 0 && <RunSteps t={t} steps={run.state.steps} />}
            {panelProps && kind && !run.running && (
                <NeedsUiPanel key={`${feature.id}:${record!.step}:${results.length}`} kind={kind} {...panelProps} />
            )}
            {!run.running && <ErrorBanner>{problemText ?? endText(t, run.ended)}</ErrorBanner>}
            <OutputPanel t={t} logs={run.state.logs} open={!!problemText} />
            <div className="buttons">
                {!started && (
                    <>
                        <button type="button" className="primary" disabled={busy} onClick={setUp}>
                            {t('setup.run')}
                        </button>
                        <button
                            type="button"
                            disabled={busy}
                            onClick={() => dispatch({ type: 'outcome', feature: feature.id, outcome: 'skipped' })}
                        >
                            {t('setup.skip_feature')}
                        </button>
                    </>
                )}
                {started && !run.running && !record && (
                    <button type="button" disabled={busy} onClick={setUp}>
                        {t('setup.run_again')}
                    </button>
                )}
            </div>
        </>
    );
}

function NeedsUiPanel({ kind, ...props }: PanelProps & { kind: ReturnType<typeof needsUiKind> }) {
    switch (kind) {
        case 'action':
            return <ActionPanel {...props} />;
        case 'telegram':
            return <PairingPanel {...props} />;
        case 'spine':
            return <SpinePanel {...props} />;
        default:
            return <TerminalPanel {...props} guard={kind === 'guard'} />;
    }
}

function RunSteps({ t, steps }: { t: Translator; steps: RunStep[] }) {
    return (
        <ol className="run-steps">
            {steps.map((step) => (
                <li key={step.id} className={classes('run-step', step.status)}>
                    <div className="card-head">
                        <span>{step.label}</span>
                        <Badge kind={step.status}>{wordFor(t, 'setup.status', step.status)}</Badge>
                    </div>
                    {step.detail && <p className="muted small">{step.detail}</p>}
                    {step.text && <p className="small pre-line">{step.text}</p>}
                    {step.url && (
                        <div className="buttons">
                            <LinkButton url={step.url}>{t('common.open')}</LinkButton>
                        </div>
                    )}
                    {step.check && <CheckBlock t={t} step={step} />}
                </li>
            ))}
        </ol>
    );
}

function hasValue(value: unknown): boolean {
    return value !== null && value !== undefined && value !== '';
}

function CheckBlock({ t, step }: { t: Translator; step: RunStep }) {
    const check = step.check!;
    const phone = step.id === 'phone';
    const phoneKeys: readonly string[] = PHONE_KEYS;
    const checks = phone ? check.checks.filter((entry) => !phoneKeys.includes(String(entry.id))) : check.checks;
    const facts = phone ? PHONE_KEYS.filter((key) => hasValue(check.values[key])) : [];
    return (
        <div className="check-block">
            {check.summary && <p className={classes('small', check.ok && 'status ok')}>{check.summary}</p>}
            {checks.length > 0 && (
                <ul className="checks small">
                    {checks.map((entry, index) => (
                        <li key={index}>
                            {`${checkMark(entry.status)} `}
                            <strong>{text(entry.label) ?? text(entry.name) ?? text(entry.id) ?? ''}</strong>
                            {` ${text(entry.detail) ?? ''}`}
                        </li>
                    ))}
                </ul>
            )}
            {facts.length > 0 && (
                <div className="phone card">
                    <h3>{t('setup.phone.title')}</h3>
                    <dl className="facts">
                        {facts.map((key) => (
                            <div key={key} className="fact">
                                <dt>{t(`setup.phone.${key}`)}</dt>
                                <dd>
                                    <code>{formatValue(check.values[key])}</code>
                                </dd>
                            </div>
                        ))}
                    </dl>
                </div>
            )}
        </div>
    );
}

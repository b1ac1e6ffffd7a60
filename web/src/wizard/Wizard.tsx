// The setup wizard's page: a rail of eight steps and the pane of the step
// shown. The page finds kiv (discovery), reads its setup status in the page's
// language, and hands both to every step.

import '../styles.css';
import './wizard.css';

import { useCallback, useEffect, useMemo, useReducer, useRef, useState, type ReactNode } from 'react';

import MARK_URL from '../chat/mark';
import { wizardDiscover, wizardStatus } from '../ipc/commands';
import { errorText } from '../ipc/errors';
import { FeaturesStep } from './FeaturesStep';
import { PermissionsStep } from './PermissionsStep';
import { SetupStep } from './SetupStep';
import type { WizardStatus } from './features';
import { classes, type Discovery, type Problem, type StepProps } from './parts';
import { object, text } from './runs';
import { initialWizard, preferredLang, reduceWizard, STEPS, type Mark, type StepId } from './state';
import { AboutStep, InstallStep, KeyStep, LanguageStep, SummaryStep } from './steps';
import { translatorFor } from './texts';

function railSign(mark: Mark, position: number): string {
    switch (mark) {
        case 'done':
            return '✓';
        case 'skipped':
            return '–';
        case 'failed':
            return '!';
        default:
            return String(position);
    }
}

function problemOf(error: unknown): Problem {
    const value = object(error);
    const code = text(value?.code);
    const message = text(value?.message);
    if (code !== undefined && message !== undefined) {
        return { code, message };
    }
    return { code: 'failed', message: errorText(error) };
}

function isTextField(element: Element | null): element is HTMLInputElement | HTMLTextAreaElement {
    if (element instanceof HTMLTextAreaElement) {
        return true;
    }
    if (!(element instanceof HTMLInputElement)) {
        return false;
    }
    return !['checkbox', 'radio', 'button', 'submit', 'reset', 'file', 'range', 'color', 'image', 'hidden'].includes(
        element.type,
    );
}

export default function WizardView() {
    const [state, dispatch] = useReducer(reduceWizard, preferredLang(navigator), initialWizard);
    const t = useMemo(() => translatorFor(state.lang), [state.lang]);

    const [discovery, setDiscovery] = useState<Discovery | null>(null);
    const [discovering, setDiscovering] = useState(true);
    const [status, setStatus] = useState<WizardStatus | null>(null);
    const [problem, setProblem] = useState<Problem | null>(null);
    const [loading, setLoading] = useState(false);
    const [firstRun, setFirstRun] = useState<boolean | null>(null);
    const [busy, setBusy] = useState(false);

    // Only the latest call of each may change the page: a status read in the
    // previous language must not land after the one in the new language.
    const discoverCalls = useRef(0);
    const statusCalls = useRef(0);
    const firstRunRef = useRef<boolean | null>(null);

    const rediscover = useCallback(async (): Promise<Discovery | null> => {
        const call = ++discoverCalls.current;
        setDiscovering(true);
        try {
            const found = (await wizardDiscover()) as Discovery;
            if (call === discoverCalls.current) {
                setDiscovery(found);
                if (!object(found)?.kiv) {
                    setStatus(null);
                    setProblem({ code: 'no_kiv', message: '' });
                }
            }
            return found;
        } catch (error) {
            if (call === discoverCalls.current) {
                setProblem({ code: 'failed', message: errorText(error) });
            }
            return null;
        } finally {
            if (call === discoverCalls.current) {
                setDiscovering(false);
            }
        }
    }, []);

    const reload = useCallback(async (): Promise<WizardStatus | null> => {
        const call = ++statusCalls.current;
        setLoading(true);
        try {
            const next = (await wizardStatus(state.lang)) as WizardStatus;
            if (call === statusCalls.current) {
                setStatus(next);
                setProblem(null);
                if (firstRunRef.current === null) {
                    firstRunRef.current = !next.config;
                    setFirstRun(firstRunRef.current);
                }
            }
            return next;
        } catch (error) {
            if (call === statusCalls.current) {
                setStatus(null);
                setProblem(problemOf(error));
            }
            return null;
        } finally {
            if (call === statusCalls.current) {
                setLoading(false);
            }
        }
    }, [state.lang]);

    useEffect(() => {
        void rediscover();
    }, [rediscover]);

    useEffect(() => {
        if (discovery && object(discovery)?.kiv) {
            void reload();
        }
    }, [discovery, reload]);

    useEffect(() => {
        document.documentElement.lang = state.lang;
        document.title = t('app.title');
    }, [state.lang, t]);

    useEffect(() => {
        const onKey = (event: KeyboardEvent) => {
            if (!event.ctrlKey || event.key.toLowerCase() !== 'a') {
                return;
            }
            const field = document.activeElement;
            if (isTextField(field)) {
                event.preventDefault();
                field.select();
            }
        };
        window.addEventListener('keydown', onKey);
        return () => window.removeEventListener('keydown', onKey);
    }, []);

    const props: StepProps = {
        t,
        state,
        dispatch,
        discovery,
        discovering,
        status,
        problem,
        loading,
        firstRun: firstRun ?? false,
        busy,
        setBusy,
        rediscover,
        reload,
    };

    let pane: ReactNode;
    switch (state.current) {
        case 'language':
            pane = <LanguageStep {...props} />;
            break;
        case 'install':
            pane = <InstallStep {...props} />;
            break;
        case 'key':
            pane = <KeyStep {...props} />;
            break;
        case 'about':
            pane = <AboutStep {...props} />;
            break;
        case 'features':
            pane = <FeaturesStep {...props} />;
            break;
        case 'permissions':
            pane = <PermissionsStep {...props} />;
            break;
        case 'setup':
            pane = <SetupStep {...props} />;
            break;
        case 'summary':
            pane = <SummaryStep {...props} />;
            break;
    }

    return (
        <div className="wizard">
            <nav className="rail" aria-label={t('app.title')}>
                <div className="brand">
                    <img src={MARK_URL} alt="" width={34} height={34} />
                    <div>
                        <strong>{t('app.title')}</strong>
                        <span className="muted">{t('app.subtitle')}</span>
                    </div>
                </div>
                <ol className="rail-steps">
                    {STEPS.map((step: StepId, index) => {
                        const mark = state.marks[step];
                        return (
                            <li key={step}>
                                <button
                                    type="button"
                                    className={classes(
                                        'rail-step',
                                        step === state.current && 'current',
                                        mark !== 'todo' && mark,
                                    )}
                                    aria-current={step === state.current ? 'step' : undefined}
                                    disabled={busy}
                                    onClick={() => dispatch({ type: 'go', step })}
                                >
                                    <span className="sign">{railSign(mark, index + 1)}</span>
                                    <span className="name">
                                        {t(`step.${step}`)}
                                        {mark !== 'todo' && <small>{t(`mark.${mark}`)}</small>}
                                    </span>
                                </button>
                            </li>
                        );
                    })}
                </ol>
                {busy && <p className="muted small busy-note">{t('nav.busy')}</p>}
            </nav>
            <main className="pane">{pane}</main>
        </div>
    );
}

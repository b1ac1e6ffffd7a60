// The features step: choose the assistant's features (with what they need),
// and install the packages the chosen ones are missing.

import { useEffect } from 'react';

import { featureRows, packagesToInstall, toggleFeature, defaultChoice, type FeatureRow } from './features';
import { Badge, classes, wordFor, ErrorBanner, Footer, OutputPanel, Placeholder, type StepProps } from './parts';
import { endText, initialRun, object, reduceRun, runStep } from './runs';
import { useRun } from './useRun';

export function FeaturesStep(props: StepProps) {
    const { t, state, dispatch, status, loading, firstRun, busy, setBusy, reload } = props;
    const run = useRun(reduceRun, initialRun, setBusy);

    useEffect(() => {
        if (status && !state.choiceMade) {
            dispatch({ type: 'choose', chosen: defaultChoice(status, firstRun) });
        }
    }, [status, state.choiceMade, firstRun, dispatch]);

    if (!status) {
        return <Placeholder props={props} step="features" />;
    }

    const rows = featureRows(status, state.chosen);
    const plain = rows.filter((row) => !row.advanced);
    const advanced = rows.filter((row) => row.advanced);
    const packages = packagesToInstall(status, state.chosen);
    const canInstall = object(status.install)?.can_install !== false;
    const blocked = !canInstall && packages.length > 0;
    const installed = run.state.done?.installed ?? [];
    const errorTextShown = run.failure ?? run.state.error?.message ?? endText(t, run.ended);

    const proceed = async () => {
        if (packages.length === 0 || blocked) {
            dispatch({ type: 'complete', step: 'features', mark: blocked ? 'failed' : 'done' });
            return;
        }
        const result = await run.start((onEvent) =>
            runStep({ kind: 'install', features: packages }, null, state.lang, onEvent),
        );
        await reload();
        if (result.ended?.code === 0 && result.state.done?.ok) {
            dispatch({ type: 'complete', step: 'features' });
        }
    };

    const row = (feature: FeatureRow) => {
        const stateText = wordFor(t, 'features.state', feature.state);
        return (
            <label
                key={feature.id}
                className={classes('choice', feature.checked && 'active', feature.locked && 'disabled')}
            >
                <input
                    type="checkbox"
                    checked={feature.checked}
                    disabled={feature.locked || busy}
                    onChange={() =>
                        dispatch({ type: 'choose', chosen: toggleFeature(status, state.chosen, feature.id) })
                    }
                />
                <span className="feature-text">
                    <span>
                        <strong>{feature.label}</strong>
                        {stateText !== '' && (
                            <>
                                {' '}
                                <Badge kind={feature.state === 'done' ? 'on' : feature.state}>{stateText}</Badge>
                            </>
                        )}
                    </span>
                    {feature.description && <span className="small">{feature.description}</span>}
                    {feature.id === 'app' && <span className="muted small">{t('features.this_app')}</span>}
                    {feature.id === 'autostart' && status.platform === 'darwin' && (
                        <span className="muted small">{t('features.autostart')}</span>
                    )}
                    {feature.unavailableReason && <span className="small accent">{feature.unavailableReason}</span>}
                    {feature.permissions.length > 0 && (
                        <span className="muted small">
                            {t('features.needs', { permissions: feature.permissions.join(', ') })}
                        </span>
                    )}
                    {feature.requires.length > 0 && (
                        <span className="muted small">
                            {t('features.requires', { features: feature.requires.join(', ') })}
                        </span>
                    )}
                </span>
            </label>
        );
    };

    return (
        <div className="wizard-step">
            <h1>{t('features.title')}</h1>
            <p>{t('features.body')}</p>
            {loading && <p className="muted small">{t('common.loading')}</p>}
            <div className="choices">{plain.map(row)}</div>
            {advanced.length > 0 && (
                <>
                    <h2 className="subheading">{t('features.advanced')}</h2>
                    <div className="choices">{advanced.map(row)}</div>
                </>
            )}
            {blocked && <p className="banner">{t('features.checkout')}</p>}
            {run.running && <p className="muted">{t('features.installing')}</p>}
            {installed.length > 0 && (
                <p className="status ok">{`● ${t('features.installed', { packages: installed.join(', ') })}`}</p>
            )}
            {!run.running && <ErrorBanner>{errorTextShown}</ErrorBanner>}
            <OutputPanel t={t} logs={run.state.logs} open={run.running || !!errorTextShown} />
            <Footer
                t={t}
                busy={busy}
                onBack={() => dispatch({ type: 'go', step: 'about' })}
                onSkip={() => dispatch({ type: 'skip', step: 'features' })}
            >
                {errorTextShown && !run.running && (
                    <button
                        type="button"
                        disabled={busy}
                        onClick={() => dispatch({ type: 'complete', step: 'features', mark: 'failed' })}
                    >
                        {t('nav.continue')}
                    </button>
                )}
                <button type="button" className="primary" disabled={busy} onClick={() => void proceed()}>
                    {packages.length > 0 && !blocked ? t('features.install') : t('nav.next')}
                </button>
            </Footer>
        </div>
    );
}

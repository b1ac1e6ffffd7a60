// The permissions step: the privacy permissions the features in use need,
// each with macOS's current answer and the way to ask for it or change it.

import { useEffect, useMemo, useState } from 'react';

import { wizardPermission, wizardPermissionSettings, type Access, type PermissionId } from '../ipc/commands';

import { permissionsNeeded } from './features';
import { Badge, Footer, Placeholder, type StepProps } from './parts';

const ACCESS_WORDS: Access[] = ['granted', 'denied', 'restricted', 'not_determined', 'unsupported'];

function isAccess(value: unknown): value is Access {
    return ACCESS_WORDS.includes(value as Access);
}

export function PermissionsStep(props: StepProps) {
    const { t, state, dispatch, status, busy } = props;
    const needed = useMemo(() => (status ? permissionsNeeded(status, state.chosen) : []), [status, state.chosen]);
    const ids = needed.map((permission) => permission.id).join(',');
    const [access, setAccess] = useState<Record<string, Access>>({});
    const [asking, setAsking] = useState<string | null>(null);

    useEffect(() => {
        let live = true;
        for (const id of ids === '' ? [] : ids.split(',')) {
            wizardPermission(id as PermissionId, false).then(
                (word) => {
                    if (live && isAccess(word)) {
                        setAccess((known) => ({ ...known, [id]: word }));
                    }
                },
                () => {},
            );
        }
        return () => {
            live = false;
        };
    }, [ids]);

    if (!status) {
        return <Placeholder props={props} step="permissions" />;
    }

    const ask = async (id: string) => {
        setAsking(id);
        try {
            const word = await wizardPermission(id as PermissionId, true);
            if (isAccess(word)) {
                setAccess((known) => ({ ...known, [id]: word }));
            }
        } catch {
            // The access stays as it was.
        } finally {
            setAsking(null);
        }
    };

    const held = busy || asking !== null;

    return (
        <div className="wizard-step">
            <h1>{t('permissions.title')}</h1>
            {needed.length === 0 ? (
                <p>{t('permissions.none')}</p>
            ) : (
                <>
                    <p>{t('permissions.body')}</p>
                    {needed.map((permission) => {
                        const word = access[permission.id];
                        return (
                            <section key={permission.id} className="card" aria-label={permission.label}>
                                <div className="card-head">
                                    <h2>{permission.label}</h2>
                                    {word && <Badge kind={word}>{t(`permissions.access.${word}`)}</Badge>}
                                </div>
                                <p>{t(`permissions.why.${permission.id}`)}</p>
                                <p className="muted small">
                                    {t('permissions.for', { features: permission.features.join(', ') })}
                                </p>
                                {word === 'denied' && <p className="small">{t(`permissions.fix.${permission.id}`)}</p>}
                                {word === 'not_determined' && (
                                    <div className="buttons">
                                        <button
                                            type="button"
                                            className="primary"
                                            disabled={asking !== null}
                                            onClick={() => void ask(permission.id)}
                                        >
                                            {asking === permission.id
                                                ? t('permissions.asking')
                                                : t('permissions.allow')}
                                        </button>
                                    </div>
                                )}
                                {(word === 'denied' || word === 'granted') && (
                                    <div className="buttons">
                                        <button
                                            type="button"
                                            onClick={() =>
                                                void wizardPermissionSettings(permission.id as PermissionId)
                                                    .catch(() => {})
                                            }
                                        >
                                            {t('permissions.settings')}
                                        </button>
                                    </div>
                                )}
                            </section>
                        );
                    })}
                </>
            )}
            <Footer
                t={t}
                busy={held}
                onBack={() => dispatch({ type: 'go', step: 'features' })}
                onSkip={() => dispatch({ type: 'skip', step: 'permissions' })}
            >
                <button
                    type="button"
                    className="primary"
                    disabled={asking !== null}
                    onClick={() => dispatch({ type: 'complete', step: 'permissions' })}
                >
                    {t('nav.next')}
                </button>
            </Footer>
        </div>
    );
}

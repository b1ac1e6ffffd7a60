// The settings window's sleep section: the modes, each with what it does.

import { SLEEP_MODES, classes, sleepModeAvailable } from '../format';
import { setSleepMode } from '../ipc/commands';
import type { Snapshot } from '../snapshot';

export function SleepSection({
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
                                onChange={() => void runAction(() => setSleepMode(mode))}
                            />
                            <span>
                                <strong>{title}</strong>
                                {!available && ' · not available on Linux'}
                                <span className="muted small" style={{ display: 'block' }}>
                                    {detail}
                                </span>
                            </span>
                        </label>
                    );
                })}
            </div>
            {sleep.problem != null && <p className="muted small">{sleep.problem}</p>}
        </section>
    );
}

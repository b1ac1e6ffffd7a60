// The settings window's sleep section: the modes, and how to set up the
// lid-closed one.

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

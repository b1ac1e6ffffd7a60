// The records the native side sends: the Snapshot and its parts, as written
// by the app's JSON writer (keys are the field names).

export type HubStateWord =
    | 'not_configured'
    | 'off'
    | 'starting'
    | 'up'
    | 'stopping'
    | 'restarting'
    | 'stopped'
    | 'elsewhere'
    | 'launchd_idle'
    | 'error';

export type SleepMode = 'normal' | 'keep_awake_on_ac' | 'keep_awake_lid_closed';

export type LoginStatusWord =
    | 'enabled'
    | 'not_registered'
    | 'requires_approval'
    | 'not_found'
    | 'unsupported';

export type GuardStateWord = 'off' | 'unlocked' | 'locked' | 'verifying' | 'unavailable' | 'unknown';

export interface HubSettings {
    python: string | null;
    kiv_home: string | null;
    data_dir: string | null;
    port: number | null;
    path: string | null;
    env: Record<string, string>;
}

export interface LastExit {
    at: string;
    pid: number;
    reason: string;
}

export interface GuardStatus {
    state: GuardStateWord;
    enrolled: boolean;
    available: boolean;
    reason: string | null;
}

export interface HubPanel {
    title: string;
    detail: string;
    telegram: string;
    crash: string;
    guard: string | null;
}

export interface GuardMenu {
    line: string | null;
    lock_now: boolean;
    grant_camera: boolean;
}

export interface HubView {
    switch_on: boolean;
    state: HubStateWord;
    pid: number | null;
    by_app: boolean;
    launchd: boolean;
    uptime_s: number | null;
    restart_in_s: number | null;
    restarts: number;
    last_exit: LastExit | null;
    last_crash: unknown;
    telegram: unknown;
    guard: GuardStatus | null;
    control_url: string | null;
    hub_log: string | null;
    command: string | null;
    problem: string | null;
    lines: [string, string, string];
    panel: HubPanel;
    guard_menu: GuardMenu;
    run_at_start: boolean;
    settings: HubSettings;
}

export interface SleepView {
    wanted: SleepMode;
    effective: SleepMode;
    lid_available: boolean;
    disabled_elsewhere: boolean;
    problem: string | null;
}

export interface LoginView {
    status: LoginStatusWord;
    problem: string | null;
}

export interface UpdatesView {
    check: boolean;
    release_build: boolean;
}

export interface FilesView {
    settings: string;
    log: string;
}

export interface Snapshot {
    version: string;
    hub: HubView;
    sleep: SleepView;
    sleep_summary: string;
    login: LoginView;
    updates: UpdatesView;
    files: FilesView;
}

/** The reply of set_run_hub. */
export interface RunHubReply {
    snapshot: Snapshot;
    message: string | null;
}

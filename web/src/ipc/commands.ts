// Every command the pages call, one typed function each. Pages call these and
// never `invoke` by name, so the commands a view uses are the functions its
// files import from here; each function's command is the text literal in it.

import type { Lang } from '../wizard/texts';
import type { HubSettings, RunHubReply, SleepMode, Snapshot } from '../snapshot';
import type { PtyExit } from '../terminal/terminal';
import { Channel, invoke, messageBytes } from './transport';

export type JsonObject = Record<string, unknown>;

/** The two channels of a PTY start: the output's bytes and the one exit. */
function ptyChannels(onOutput: (bytes: Uint8Array) => void, onExit: (exit: PtyExit) => void) {
    return {
        output: new Channel<unknown>((message) => onOutput(messageBytes(message))),
        exit: new Channel<unknown>((message) => onExit(message as PtyExit)),
    };
}

// ---- the app's state ---------------------------------------------------------

export const getSnapshot = () => invoke<Snapshot>('snapshot', {});
export const setSleepMode = (mode: SleepMode) => invoke<Snapshot>('set_sleep_mode', { mode });
export const setLaunchAtLogin = (enabled: boolean) => invoke<Snapshot>('set_launch_at_login', { enabled });
export const openLoginItems = () => invoke<null>('open_login_items', {});
export const logTail = (lines = 40) => invoke<string[]>('log_tail', { lines });
export const openLog = () => invoke<null>('open_log', {});
export const quit = () => invoke<null>('quit', {});
export const checkUpdates = () => invoke<null>('check_updates', {});
export const setCheckUpdates = (on: boolean) => invoke<Snapshot>('set_check_updates', { on });

// ---- the hub -----------------------------------------------------------------

export const setRunHub = (on: boolean) => invoke<RunHubReply>('set_run_hub', { on });
export const saveHubSettings = (hub: HubSettings) => invoke<Snapshot>('save_hub_settings', { hub });
export const openHubLog = () => invoke<null>('open_hub_log', {});
export const lockGuard = () => invoke<Snapshot>('lock_guard', {});
export const openCameraSettings = () => invoke<null>('open_camera_settings', {});

// ---- windows -----------------------------------------------------------------

export const openSettings = () => invoke<null>('open_settings', {});
export const openWizard = () => invoke<null>('open_wizard', {});
export const newChat = () => invoke<null>('new_chat', {});
export const panelFit = (height: number) => invoke<null>('panel_fit', { height });
export const panelHide = () => invoke<null>('panel_hide', {});
export const openLink = (url: string) => invoke<null>('open_link', { url });

// ---- a chat window -------------------------------------------------------------

/** The chat home folder's state, as `home_status` and `choose_home` answer it. */
export type HomeStatus =
    | { state: 'ready'; home: string; source: string; version: string | null }
    | { state: 'choose'; hint: string | null; problem: string | null };

export const homeStatus = () => invoke<HomeStatus>('home_status', {});
export const chooseHome = (useHint: boolean) => invoke<HomeStatus>('choose_home', { useHint });

/** Starts (or re-attaches) the chat window's own PTY, found by its label. */
export function ptyStart(
    cols: number,
    rows: number,
    onOutput: (bytes: Uint8Array) => void,
    onExit: (exit: PtyExit) => void,
): Promise<unknown> {
    return invoke<unknown>('pty_start', { cols, rows, ...ptyChannels(onOutput, onExit) });
}

/** Writes to the window's PTY, the chat's or the wizard's. */
export const ptyWrite = (bytes: Uint8Array) => invoke<unknown>('pty_write', bytes);
export const ptyResize = (cols: number, rows: number) => invoke<unknown>('pty_resize', { cols, rows });

// ---- the setup wizard ----------------------------------------------------------

export type Spec =
    | { kind: 'install'; features: string[] }
    | { kind: 'run'; target: string }
    | { kind: 'telegram_pair' }
    | { kind: 'spine_deploy'; dir: string };

export type InstallWhat = 'uv' | 'kiv' | 'upgrade';

export type PermissionId = 'camera' | 'microphone' | 'notifications';

export type Access = 'granted' | 'denied' | 'restricted' | 'not_determined' | 'unsupported';

export const wizardDiscover = () => invoke<JsonObject>('wizard_discover', {});
export const wizardStatus = (lang: Lang) => invoke<JsonObject>('wizard_status', { lang });
/** A streamed step: its events arrive on `events`, ending with an "ended" one. */
export const wizardRun = (spec: Spec, input: JsonObject | null, lang: Lang, events: Channel<unknown>) =>
    invoke<unknown>('wizard_run', { spec, input, lang, events });
export const wizardInstall = (what: InstallWhat, events: Channel<unknown>) =>
    invoke<unknown>('wizard_install', { what, events });
export const wizardCancel = () => invoke<null>('wizard_cancel', {});
export function wizardPtyStart(
    command: string[],
    lang: Lang,
    cols: number,
    rows: number,
    onOutput: (bytes: Uint8Array) => void,
    onExit: (exit: PtyExit) => void,
): Promise<unknown> {
    return invoke<unknown>('wizard_pty_start', { command, lang, cols, rows, ...ptyChannels(onOutput, onExit) });
}
export const wizardPermission = (permission: PermissionId, request: boolean) =>
    invoke<Access>('wizard_permission', { permission, request });
export const wizardPermissionSettings = (permission: PermissionId) =>
    invoke<null>('wizard_permission_settings', { permission });

// ---- the framework's own commands ------------------------------------------------

/** The folder picker; answers the chosen folder or null. */
export const pickFolder = (title: string) =>
    invoke<string | null>('plugin:dialog|open', { options: { directory: true, multiple: false, title } });

/** Used by ipc/events.ts only: a view that follows events calls both. */
export const eventListen = (event: string, target: { kind: string; label?: string }, handler: number) =>
    invoke<number>('plugin:event|listen', { event, target, handler });
export const eventUnlisten = (event: string, eventId: number) =>
    invoke<unknown>('plugin:event|unlisten', { event, eventId });

// Shared by the settings window and the menu-bar panel: the logo, keys,
// tones, the hub form rules and the texts of sleep modes and login states.
// Commands are in ipc/commands.ts, events in ipc/events.ts.

import type { GuardStateWord, HubSettings, LoginStatusWord, SleepMode, SleepView } from './snapshot';

export const LOGO_SVG =
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 256 256" width="256" height="256" ' +
    'role="img" aria-label="kiv"><title>kiv</title>' +
    '<path fill="currentColor" fill-rule="evenodd" d="M128 4a124 124 0 1 0 0 248a124 124 0 1 0 0-248Z' +
    'M84 64H108V120L150 64H180L132 124L184 192H154L116 142L108 152V192H84Z"/></svg>';

/** The host of the product's download site, fixed when the app is built. */
export const DOWNLOAD_HOST: string = __KIV_DOWNLOAD_HOST__;

// ---- keys ------------------------------------------------------------------

/** The app's shortcut modifier in a page: Ctrl. */
export function hasShortcutModifier(event: Pick<KeyboardEvent, 'ctrlKey'>): boolean {
    return event.ctrlKey;
}

/**
 * How an app-wide shortcut is written: "Ctrl+Shift+N", the keys the app binds, because
 * Ctrl+N, Ctrl+W and Ctrl+Q belong to the program in a chat window's terminal.
 */
export function appKeyHint(key: string): string {
    return `Ctrl+Shift+${key}`;
}

// ---- tones -----------------------------------------------------------------

export type Tone = 'ok' | 'pending' | 'attention' | 'error' | 'info';

export function hubTone(state: string): Tone | undefined {
    switch (state) {
        case 'up':
        case 'elsewhere':
            return 'ok';
        case 'starting':
        case 'stopping':
        case 'off':
        case 'stopped':
            return 'pending';
        case 'restarting':
        case 'launchd_idle':
        case 'not_configured':
            return 'attention';
        case 'error':
            return 'error';
        default:
            return undefined;
    }
}

export function guardTone(state: GuardStateWord | string): { tone: Tone; mark: string } | undefined {
    switch (state) {
        case 'unlocked':
            return { tone: 'ok', mark: '●' };
        case 'locked':
        case 'verifying':
        case 'off':
            return { tone: 'pending', mark: '○' };
        case 'unavailable':
        case 'unknown':
            return { tone: 'attention', mark: '◆' };
        default:
            return undefined;
    }
}

// ---- the hub form ----------------------------------------------------------

export interface HubForm {
    python: string;
    kiv_home: string;
    data_dir: string;
    port: string;
    path: string;
    env: string;
}

export function hubFormFromSettings(settings: HubSettings): HubForm {
    return {
        python: settings.python ?? '',
        kiv_home: settings.kiv_home ?? '',
        data_dir: settings.data_dir ?? '',
        port: settings.port === null || settings.port === undefined ? '' : String(settings.port),
        path: settings.path ?? '',
        env: formatEnvLines(settings.env ?? {}),
    };
}

function fieldValue(text: string): string | null {
    const trimmed = text.trim();
    return trimmed === '' ? null : trimmed;
}

export function parseHubForm(form: HubForm): { settings: HubSettings; errors: string[] } {
    const errors: string[] = [];
    let port: number | null = null;
    const portText = form.port.trim();
    if (portText !== '') {
        const value = Number(portText);
        if (Number.isInteger(value) && value >= 1 && value <= 65535) {
            port = value;
        } else {
            errors.push(`Control port must be a number from 1 to 65535, not "${portText}".`);
        }
    }
    const env = parseEnvLines(form.env);
    errors.push(...env.errors);
    return {
        settings: {
            python: fieldValue(form.python),
            kiv_home: fieldValue(form.kiv_home),
            data_dir: fieldValue(form.data_dir),
            port,
            path: fieldValue(form.path),
            env: env.env,
        },
        errors,
    };
}

const ENV_KEY = /^[A-Za-z_][A-Za-z0-9_]*$/;

export function parseEnvLines(text: string): { env: Record<string, string>; errors: string[] } {
    // A Map keeps keys such as "__proto__" as plain entries.
    const env = new Map<string, string>();
    const errors: string[] = [];
    text.split('\n').forEach((raw, index) => {
        const line = raw.trim();
        if (line === '' || line.startsWith('#')) {
            return;
        }
        const equals = line.indexOf('=');
        const key = equals < 0 ? '' : line.slice(0, equals).trim();
        if (equals < 0 || !ENV_KEY.test(key)) {
            errors.push(`Environment line ${index + 1} is not KEY=value: "${line}".`);
            return;
        }
        env.set(key, line.slice(equals + 1).trim());
    });
    return { env: Object.fromEntries(env), errors };
}

export function formatEnvLines(env: Record<string, string>): string {
    return Object.keys(env)
        .sort()
        .map((key) => `${key}=${env[key]}`)
        .join('\n');
}

export function checkoutSettings(folder: string): { python: string; kiv_home: string } {
    const home = folder.replace(/\/+$/, '');
    return { python: `${home}/.venv/bin/python`, kiv_home: home };
}

// ---- sleep -----------------------------------------------------------------

export const SLEEP_MODES: ReadonlyArray<{ mode: SleepMode; title: string; detail: string }> = [
    {
        mode: 'normal',
        title: 'Normal',
        detail: 'kiv holds nothing; the computer sleeps as usual.',
    },
    {
        mode: 'keep_awake_on_ac',
        title: 'Keep awake',
        detail:
            'No automatic system sleep while kiv holds a systemd-logind sleep inhibitor, on battery as well. With the lid closed the computer still sleeps.',
    },
    {
        mode: 'keep_awake_lid_closed',
        title: 'Keep awake with the lid closed',
        detail:
            'Stays awake even with the lid closed; that needs a pmset command, which Linux does not have. Here kiv holds only its sleep inhibitor, and closing the lid still puts the computer to sleep.',
    },
];

export function sleepModeAvailable(mode: SleepMode | string, view: SleepView): boolean {
    return !(mode === 'keep_awake_lid_closed' && !view.lid_available);
}

export function sleepModeTitle(mode: string): string {
    return SLEEP_MODES.find((entry) => entry.mode === mode)?.title ?? mode;
}

export function sleepNote(view: SleepView): string | null {
    if (view.disabled_elsewhere) {
        return 'Sleep is disabled outside the app (pmset disablesleep 1).';
    }
    if (view.wanted === view.effective) {
        return view.problem ?? null;
    }
    return `"${sleepModeTitle(view.wanted)}" is unavailable, so "${sleepModeTitle(view.effective)}" is in force.`;
}

// ---- login -----------------------------------------------------------------

export function loginIsOn(status: LoginStatusWord | string): boolean {
    return status === 'enabled' || status === 'requires_approval';
}

const LOGIN_SENTENCES: Record<string, string> = {
    enabled: 'kiv opens when you log in (its entry is in the autostart folder, ~/.config/autostart).',
    not_registered: 'kiv does not open at login.',
    requires_approval: 'Registered, but waiting for approval.',
    not_found: 'kiv does not open at login (it has no autostart entry).',
    unsupported: 'Launch at login is not available on this system.',
};

export function loginStatusText(status: LoginStatusWord | string): string | undefined {
    return Object.prototype.hasOwnProperty.call(LOGIN_SENTENCES, status)
        ? LOGIN_SENTENCES[status]
        : undefined;
}

// ---- lists -----------------------------------------------------------------

export function lastLines<T>(list: T[], n: number): T[] {
    return list.length <= n ? list : list.slice(list.length - n);
}

/** The class names that apply, joined. */
export function classes(...names: Array<string | false | null | undefined>): string {
    return names.filter(Boolean).join(' ');
}

import { afterEach, describe, expect, it } from 'vitest';

import {
    LOGO_SVG,
    checkoutSettings,
    formatEnvLines,
    guardTone,
    hubFormFromSettings,
    hubTone,
    appKeyHint,
    hasShortcutModifier,
    lastLines,
    loginIsOn,
    loginStatusText,
    parseEnvLines,
    parseHubForm,
    sleepModeAvailable,
    sleepModeTitle,
    sleepNote,
    type HubForm,
} from './format';
import { listen, onSnapshot } from './ipc/events';
import type { SleepView } from './snapshot';
import { installFakeNative, makeSnapshot, type FakeNative } from './test/fakeNative';

const emptyForm: HubForm = { python: '', kiv_home: '', data_dir: '', port: '', path: '', env: '' };

describe('tones', () => {
    it.each([
        ['up', 'ok'],
        ['elsewhere', 'ok'],
        ['starting', 'pending'],
        ['stopping', 'pending'],
        ['off', 'pending'],
        ['stopped', 'pending'],
        ['restarting', 'attention'],
        ['launchd_idle', 'attention'],
        ['not_configured', 'attention'],
        ['error', 'error'],
        ['running', undefined],
        ['UP', undefined],
    ])('hubTone(%s) is %s', (state, tone) => {
        expect(hubTone(state)).toBe(tone);
    });

    it.each([
        ['unlocked', { tone: 'ok', mark: '●' }],
        ['locked', { tone: 'pending', mark: '○' }],
        ['verifying', { tone: 'pending', mark: '○' }],
        ['off', { tone: 'pending', mark: '○' }],
        ['unavailable', { tone: 'attention', mark: '◆' }],
        ['unknown', { tone: 'attention', mark: '◆' }],
        ['locking', undefined],
    ])('guardTone(%s)', (state, expected) => {
        expect(guardTone(state)).toEqual(expected);
    });
});

describe('the hub form', () => {
    it('fills the form from settings, showing a port of 0 and only null as empty', () => {
        expect(
            hubFormFromSettings({
                python: '/p/python',
                kiv_home: null,
                data_dir: '/data',
                port: 0,
                path: null,
                env: { ZED: '1', ALPHA: 'a=b' },
            }),
        ).toEqual({
            python: '/p/python',
            kiv_home: '',
            data_dir: '/data',
            port: '0',
            path: '',
            env: 'ALPHA=a=b\nZED=1',
        });
        expect(hubFormFromSettings({ python: null, kiv_home: null, data_dir: null, port: null, path: null, env: {} }))
            .toEqual(emptyForm);
    });

    it.each([
        ['', null, []],
        [' 7877 ', 7877, []],
        ['8080.0', 8080, []],
        ['1', 1, []],
        ['65535', 65535, []],
        ['0', null, ['Control port must be a number from 1 to 65535, not "0".']],
        ['65536', null, ['Control port must be a number from 1 to 65535, not "65536".']],
        ['12.5', null, ['Control port must be a number from 1 to 65535, not "12.5".']],
        [' abc ', null, ['Control port must be a number from 1 to 65535, not "abc".']],
    ])('port text %j gives %j', (port, value, errors) => {
        const parsed = parseHubForm({ ...emptyForm, port });
        expect(parsed.settings.port).toBe(value);
        expect(parsed.errors).toEqual(errors);
    });

    it('trims the text fields and turns empty ones into null', () => {
        const parsed = parseHubForm({
            python: '  /usr/bin/python3 ',
            kiv_home: '   ',
            data_dir: '\t/data\n',
            port: '',
            path: '',
            env: '',
        });
        expect(parsed).toEqual({
            settings: { python: '/usr/bin/python3', kiv_home: null, data_dir: '/data', port: null, path: null, env: {} },
            errors: [],
        });
    });

    it('reads the environment lines and lists the port error before the line errors', () => {
        const env = ['# a comment', '', 'FOO=bar', '1X=2', 'BAR', 'A = b = c'].join('\n');
        const parsed = parseHubForm({ ...emptyForm, port: '0', env });
        expect(parsed.settings.env).toEqual({ FOO: 'bar', A: 'b = c' });
        expect(parsed.errors).toEqual([
            'Control port must be a number from 1 to 65535, not "0".',
            'Environment line 4 is not KEY=value: "1X=2".',
            'Environment line 5 is not KEY=value: "BAR".',
        ]);
    });

    it('keeps empty values, lets a later line win and stores any valid key as a plain entry', () => {
        const parsed = parseEnvLines('EMPTY=\nX=1\r\nX=2\n__proto__=polluted\n =nokey');
        expect(parsed.errors).toEqual(['Environment line 5 is not KEY=value: "=nokey".']);
        expect(Object.keys(parsed.env).sort()).toEqual(['EMPTY', 'X', '__proto__']);
        expect(parsed.env.X).toBe('2');
        expect(parsed.env.EMPTY).toBe('');
        expect(Object.getPrototypeOf(parsed.env)).toBe(Object.prototype);
        expect(JSON.parse(JSON.stringify(parsed.env))).toEqual({ EMPTY: '', X: '2', ['__proto__']: 'polluted' });
    });

    it('writes the environment sorted by key, one line each', () => {
        expect(formatEnvLines({})).toBe('');
        expect(formatEnvLines({ b: '2', A: '1', a: '' })).toBe('A=1\na=\nb=2');
        expect(parseEnvLines(formatEnvLines({ K: 'v=w', L: '' })).env).toEqual({ K: 'v=w', L: '' });
    });

    it.each([
        ['/Users/me/src/checkout///', '/Users/me/src/checkout'],
        ['/Users/me/src/checkout', '/Users/me/src/checkout'],
        ['/srv/kiv/', '/srv/kiv'],
    ])('checkoutSettings(%s)', (folder, home) => {
        expect(checkoutSettings(folder)).toEqual({ python: `${home}/.venv/bin/python`, kiv_home: home });
    });
});

describe('sleep texts', () => {
    const view = (patch: Partial<SleepView>): SleepView => ({
        wanted: 'normal',
        effective: 'normal',
        lid_available: true,
        disabled_elsewhere: false,
        problem: null,
        ...patch,
    });

    it('marks only the lid-closed mode unavailable without the sudoers rule', () => {
        const noLid = view({ lid_available: false });
        expect(sleepModeAvailable('keep_awake_lid_closed', noLid)).toBe(false);
        expect(sleepModeAvailable('keep_awake_on_ac', noLid)).toBe(true);
        expect(sleepModeAvailable('normal', noLid)).toBe(true);
        expect(sleepModeAvailable('keep_awake_lid_closed', view({}))).toBe(true);
    });

    it.each([
        [view({ disabled_elsewhere: true, problem: 'p' }), 'Sleep is disabled outside the app (pmset disablesleep 1).'],
        [view({ problem: 'sudo failed' }), 'sudo failed'],
        [view({}), null],
        [
            view({ wanted: 'keep_awake_lid_closed', effective: 'keep_awake_on_ac', problem: 'ignored' }),
            '"Keep awake with the lid closed" is unavailable, so "Keep awake" is in force.',
        ],
    ])('sleepNote %#', (input, note) => {
        expect(sleepNote(input)).toBe(note);
    });

    it('titles known modes and echoes unknown words', () => {
        expect(sleepModeTitle('normal')).toBe('Normal');
        expect(sleepModeTitle('keep_awake_on_ac')).toBe('Keep awake');
        expect(sleepModeTitle('hibernate')).toBe('hibernate');
    });
});

describe('login texts', () => {
    it.each([
        ['enabled', true, 'kiv opens when you log in (its entry is in the autostart folder, ~/.config/autostart).'],
        ['not_registered', false, 'kiv does not open at login.'],
        ['requires_approval', true, 'Registered, but waiting for approval.'],
        ['not_found', false, 'kiv does not open at login (it has no autostart entry).'],
        ['unsupported', false, 'Launch at login is not available on this system.'],
        ['toString', false, undefined],
        ['other', false, undefined],
    ])('%s', (status, on, text) => {
        expect(loginIsOn(status)).toBe(on);
        expect(loginStatusText(status)).toBe(text);
    });
});

describe('small helpers', () => {
    it('lastLines keeps short lists and cuts long ones from the front', () => {
        const three = ['a', 'b', 'c'];
        expect(lastLines(three, 30)).toBe(three);
        expect(lastLines(three, 2)).toEqual(['b', 'c']);
        expect(lastLines(three, 0)).toEqual([]);
    });

    it('writes shortcuts as the keys the app binds, and takes Ctrl as their modifier', () => {
        expect(appKeyHint('N')).toBe('Ctrl+Shift+N');
        expect(hasShortcutModifier({ ctrlKey: true })).toBe(true);
        expect(hasShortcutModifier({ ctrlKey: false })).toBe(false);
    });

    it('draws the logo as one even-odd path in the current colour', () => {
        const holder = document.createElement('div');
        holder.innerHTML = LOGO_SVG;
        const svg = holder.querySelector('svg')!;
        expect(svg.getAttribute('viewBox')).toBe('0 0 256 256');
        expect(svg.getAttribute('role')).toBe('img');
        expect(svg.getAttribute('aria-label')).toBe('kiv');
        expect(svg.querySelector('title')?.textContent).toBe('kiv');
        const paths = svg.querySelectorAll('path');
        expect(paths).toHaveLength(1);
        expect(paths[0].getAttribute('fill')).toBe('currentColor');
        expect(paths[0].getAttribute('fill-rule')).toBe('evenodd');
    });
});

describe('event listening', () => {
    let fake: FakeNative;
    afterEach(() => fake?.uninstall());

    it('subscribes with the target forms and unsubscribes by event id', async () => {
        fake = installFakeNative();
        const seen: unknown[] = [];
        const stop = await listen('e1', (event) => seen.push(event.payload));
        await listen('e2', () => {}, { target: 'panel' });
        await listen('e3', () => {}, { target: { kind: 'Window', label: 'x' } });
        expect(fake.argsOf('plugin:event|listen').map((args) => args?.target)).toEqual([
            { kind: 'Any' },
            { kind: 'AnyLabel', label: 'panel' },
            { kind: 'Window', label: 'x' },
        ]);
        fake.emit('e1', 7);
        expect(seen).toEqual([7]);

        stop();
        stop();
        await Promise.resolve();
        expect(fake.argsOf('plugin:event|unlisten')).toEqual([{ event: 'e1', eventId: 1 }]);
        // The page forgets the handler at once, before the native side answers.
        fake.push({ kind: 'event', id: 1, listener: 1, event: 'e1', payload: 8 });
        expect(seen).toEqual([7]);
    });

    it('passes the snapshot payload and the refusal of a subscription through', async () => {
        fake = installFakeNative();
        const got: unknown[] = [];
        await onSnapshot((snapshot) => got.push(snapshot.version));
        fake.emit('kiv-app://snapshot', makeSnapshot({ version: '9.9.9' }));
        expect(got).toEqual(['9.9.9']);

        fake.uninstall();
        await expect(listen('x', () => {})).rejects.toBeTypeOf('string');
    });
});

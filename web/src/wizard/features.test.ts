import { describe, expect, it } from 'vitest';

import {
    defaultChoice,
    featureRows,
    featuresOf,
    formatValue,
    inputFields,
    inputsToSend,
    packagesToInstall,
    pendingAfter,
    permissionsNeeded,
    runOutcome,
    setupKind,
    summaryState,
    toggleFeature,
    type WizardStatus,
} from './features';

const feature = (id: string, fields: Record<string, unknown> = {}) => ({
    id,
    label: id.toUpperCase(),
    description: `${id} does things`,
    state: 'available',
    available: true,
    ...fields,
});

// a needs b and c; d needs a; x is unavailable; on is already on.
const status: WizardStatus = {
    protocol: 1,
    platform: 'darwin',
    features: [
        feature('app', { default: false }),
        feature('a', { requires: ['b', 'c'], default: true, permissions: [{ id: 'microphone', label: 'Microphone' }] }),
        feature('b', { package: 'kiv-b', installed: false, permissions: [{ id: 'camera', label: 'Camera' }] }),
        feature('c', { package: 'kiv-c', installed: true }),
        feature('d', { requires: ['a', 'gone'], advanced: true }),
        feature('x', { available: false, state: 'unavailable', unavailable_reason: 'Needs macOS 14', default: true }),
        feature('y', {
            requires: ['x'],
            permissions: [
                { id: 'notifications', label: 'Notifications' },
                { id: 'location', label: 'Location' },
            ],
        }),
        feature('on', { state: 'done', default: true, permissions: [{ id: 'camera', label: 'Cam (on)' }] }),
    ],
};

describe('the feature choice', () => {
    it('chooses the default features and the app on a first run only', () => {
        expect(defaultChoice(status, true)).toEqual(['app', 'a']);
        expect(defaultChoice(status, false)).toEqual([]);
    });

    it('turns on what a feature requires, and off what requires it', () => {
        const all = toggleFeature(status, [], 'a');
        expect(all).toEqual(['a', 'b', 'c']);
        // Removing a requirement removes what needs it, directly or not.
        const withD = toggleFeature(status, all, 'd');
        expect(withD).toEqual(['a', 'b', 'c', 'd']);
        expect(toggleFeature(status, withD, 'b')).toEqual(['c']);
        // Removing a feature leaves what it required.
        expect(toggleFeature(status, withD, 'a')).toEqual(['b', 'c']);
    });

    it('never chooses an unavailable feature or one that is on, but lets what requires them be chosen', () => {
        expect(toggleFeature(status, [], 'x')).toEqual([]);
        expect(toggleFeature(status, [], 'on')).toEqual([]);
        expect(toggleFeature(status, [], 'nope')).toEqual([]);
        expect(toggleFeature(status, [], 'y')).toEqual(['y']);
    });

    it('shows rows with their lock, reason and the labels of permissions and requirements', () => {
        const rows = featureRows(status, ['a']);
        expect(rows.find((row) => row.id === 'a')).toMatchObject({
            checked: true,
            locked: false,
            permissions: ['Microphone'],
        });
        expect(rows.find((row) => row.id === 'd')).toMatchObject({
            checked: false,
            advanced: true,
            requires: ['A', 'gone'],
        });
        expect(rows.find((row) => row.id === 'x')).toMatchObject({ locked: true, unavailableReason: 'Needs macOS 14' });
        expect(rows.find((row) => row.id === 'on')).toMatchObject({ checked: true, locked: true });
    });

    it('installs the missing packages of the chosen, available features', () => {
        expect(packagesToInstall(status, ['a', 'b', 'c', 'x'])).toEqual(['b']);
    });

    it('asks for camera, notifications and microphone in that order, for every feature in use', () => {
        expect(permissionsNeeded(status, ['a', 'b', 'c', 'y'])).toEqual([
            { id: 'camera', label: 'Camera', features: ['B', 'ON'] },
            { id: 'notifications', label: 'Notifications', features: ['Y'] },
            { id: 'microphone', label: 'Microphone', features: ['A'] },
        ]);
        // A feature that is on needs its permissions even when nothing is chosen.
        expect(permissionsNeeded(status, [])).toEqual([{ id: 'camera', label: 'Cam (on)', features: ['ON'] }]);
    });

    it.each<[Record<string, unknown>, string[], Record<string, string>, string]>([
        [{ state: 'done' }, [], {}, 'on'],
        [{ configured: true }, [], { f: 'failed' }, 'on'],
        [{}, ['f'], { f: 'partial' }, 'partial'],
        [{}, ['f'], {}, 'skipped'],
        [{}, [], {}, 'not_chosen'],
    ])('a feature %j chosen as %j with outcomes %j sums up as %s', (fields, chosen, outcomes, expected) => {
        const [one] = featuresOf({ features: [feature('f', fields)] });
        expect(summaryState(one, chosen, outcomes as never)).toBe(expected);
    });
});

describe('a feature’s setup steps', () => {
    const [phone] = featuresOf({
        features: [
            feature('phone', {
                steps: [
                    {
                        id: 'ssh',
                        label: 'SSH',
                        optional: false,
                        inputs: [{ name: 'user', label: 'User', default: 'me' }],
                    },
                    {
                        id: 'keys',
                        label: 'Keys',
                        optional: true,
                        inputs: [
                            { name: 'user', label: 'User again', default: 'you' },
                            { name: 'secret', label: 'Secret', secret: true },
                        ],
                    },
                ],
            }),
        ],
    });

    it('knows which kind of card a feature gets', () => {
        const kinds = featuresOf({
            features: [feature('app'), feature('autostart'), feature('guard', { steps: [{ id: 's' }] }), feature('z')],
        });
        expect(kinds.map((f) => setupKind({ platform: 'darwin' }, f))).toEqual([
            'this_app',
            'app_autostart',
            'run',
            'nothing',
        ]);
        expect(setupKind({ platform: 'linux' }, kinds[1])).toBe('nothing');
    });

    it('shows one field per input name, in step order', () => {
        expect(inputFields(phone, ['ssh', 'keys']).map((input) => input.label)).toEqual(['User', 'Secret']);
        expect(inputFields(phone, ['keys']).map((input) => input.label)).toEqual(['User again', 'Secret']);
        expect(inputFields(phone, [])).toEqual([]);
    });

    it('sends only the values of the picked steps that are not blank, as typed', () => {
        const values = { user: '  me ', secret: '   ', other: 'x' };
        expect(inputsToSend(phone, ['ssh', 'keys'], values)).toEqual({ user: '  me ' });
        expect(inputsToSend(phone, [], values)).toEqual({});
    });

    it('drops a skipped needs-ui step only when it comes first', () => {
        expect(pendingAfter(['a', 'b'], 'a', 'skip')).toEqual(['b']);
        expect(pendingAfter(['b', 'a'], 'a', 'skip')).toEqual(['b', 'a']);
        expect(pendingAfter(['a', 'b'], 'a', 'done')).toEqual(['a', 'b']);
    });

    it.each<[Array<{ status: string }>, boolean, string]>([
        [[{ status: 'done' }], false, 'done'],
        [[{ status: 'done' }], true, 'partial'],
        [[{ status: 'done' }, { status: 'failed' }], true, 'failed'],
        [[], false, 'done'],
    ])('results %j (skipped %s) end %s', (results, skipped, outcome) => {
        expect(runOutcome(results, skipped)).toBe(outcome);
    });

    it.each<[unknown, string]>([
        [true, '✓'],
        [false, '–'],
        [['a', true, 2], 'a, ✓, 2'],
        [{ k: 1 }, '{"k":1}'],
        [22, '22'],
    ])('formats %j as %s', (value, formatted) => {
        expect(formatValue(value)).toBe(formatted);
    });
});

// Fixtures of the wizard's view tests: discovery replies, a setup status, and
// helpers that play a streamed step on the fake native side.

import { act, screen, within } from '@testing-library/react';

import type { FakeNative } from '../test/fakeNative';

export const OK = { code: 0, signal: null, timed_out: false, cancelled: false };

export const FOUND = {
    kiv: {
        python: '/Users/me/.local/share/uv/tools/kiv-core/bin/python',
        home: '/Users/me/.kiv',
        kind: 'uv_tool',
        via: '/Users/me/.local/share/uv/tools/kiv-core',
        version: 'kiv-core 1.4.0',
        uv_tool: true,
    },
    uv: '/Users/me/.local/bin/uv',
    rejected: [],
    saved_hub: true,
    saved_chat: false,
    default_home: '/Users/me/.kiv',
    install_version: null,
    hub_ready: true,
};

export const NOTHING = { ...FOUND, kiv: null, uv: null, saved_hub: false, hub_ready: false };

export function makeStatus(fields: Record<string, unknown> = {}) {
    return {
        protocol: 1,
        config: false,
        home: '/Users/me/.kiv',
        about: false,
        platform: 'darwin',
        install: { can_install: true },
        features: [],
        ...fields,
    };
}

export function channelOf(args: Record<string, unknown>, key = 'events'): number {
    return (args[key] as { __kiv_channel: number }).__kiv_channel;
}

/** Sends events on a streamed step's channel, as the native side does. */
export function send(fake: FakeNative, args: Record<string, unknown>, ...events: unknown[]): void {
    for (const event of events) {
        fake.push({ kind: 'channel', id: channelOf(args), json: event });
    }
}

/** Ends a streamed step: the "ended" event, and the reply to return. */
export function end(fake: FakeNative, args: Record<string, unknown>, outcome: Record<string, unknown> = OK) {
    send(fake, args, { ...outcome, event: 'ended' });
    return outcome;
}

/** Same as `send`, inside act, for steps the test holds open. */
export async function sendNow(fake: FakeNative, args: Record<string, unknown>, ...events: unknown[]) {
    await act(async () => send(fake, args, ...events));
}

export function rail() {
    return within(screen.getByRole('navigation'));
}

export async function goTo(name: RegExp) {
    await act(async () => rail().getByRole('button', { name }).click());
}

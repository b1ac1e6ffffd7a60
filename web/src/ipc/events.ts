// Events from the native side: listening, and the snapshot event as the
// settings window and the panel follow it.

import { useCallback, useEffect, useRef, useState } from 'react';

import type { Snapshot } from '../snapshot';
import { eventListen, eventUnlisten } from './commands';
import { transformCallback, unregisterCallback, type EventMessage } from './transport';

export const SNAPSHOT_EVENT = 'kiv-app://snapshot';

export type UnlistenFn = () => void;
export type ListenTarget = { kind: string; label?: string };

export async function listen<T>(
    event: string,
    handler: (event: EventMessage<T>) => void,
    options?: { target?: string | ListenTarget },
): Promise<UnlistenFn> {
    const wanted = options?.target;
    const target =
        typeof wanted === 'string'
            ? { kind: 'AnyLabel', label: wanted }
            : wanted && typeof wanted === 'object'
              ? wanted
              : { kind: 'Any' };
    const handlerId = transformCallback(handler);
    let eventId: number;
    try {
        eventId = await eventListen(event, target, handlerId);
    } catch (error) {
        unregisterCallback(handlerId);
        throw error;
    }
    let done = false;
    return () => {
        if (done) {
            return;
        }
        done = true;
        unregisterCallback(handlerId);
        eventUnlisten(event, eventId).catch(() => {});
    };
}

export function onSnapshot(callback: (snapshot: Snapshot) => void): Promise<UnlistenFn> {
    return listen<Snapshot>(SNAPSHOT_EVENT, (event) => callback(event.payload));
}

/**
 * The current snapshot as far as a view shows it. `shown` picks what the
 * view draws (a function made once, outside the component); a snapshot that
 * differs only elsewhere (the hub's uptime in seconds, say) keeps the
 * current one, so the view does not render again. `offer` takes a snapshot
 * from the event or from a command's reply and tells whether it changed
 * anything shown.
 */
export function useShownSnapshot(
    shown: (snapshot: Snapshot) => unknown,
): [Snapshot | null, (next: Snapshot) => boolean] {
    const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
    const key = useRef<string | undefined>(undefined);
    const offer = useCallback(
        (next: Snapshot) => {
            const nextKey = JSON.stringify(shown(next));
            if (nextKey === key.current) {
                return false;
            }
            key.current = nextKey;
            setSnapshot(next);
            return true;
        },
        [shown],
    );
    return [snapshot, offer];
}

/**
 * Follows the snapshot event while the calling component is mounted. The
 * subscription is dropped on unmount even when it is still being set up
 * (strict mode mounts, unmounts and mounts again at once).
 */
export function useSnapshotEvent(callback: (snapshot: Snapshot) => void): void {
    const latest = useRef(callback);
    latest.current = callback;
    useEffect(() => {
        let mounted = true;
        let unlisten: UnlistenFn | undefined;
        onSnapshot((snapshot) => {
            if (mounted) {
                latest.current(snapshot);
            }
        }).then(
            (stop) => {
                if (mounted) {
                    unlisten = stop;
                } else {
                    stop();
                }
            },
            () => {},
        );
        return () => {
            mounted = false;
            unlisten?.();
        };
    }, []);
}

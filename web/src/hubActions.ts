// The hub switch and the lock action, as the panel and the settings window
// both offer them: one busy flag, the reply's snapshot shown, the outcome as
// a note.

import { useState } from 'react';

import type { Tone } from './format';
import { errorText } from './ipc/errors';
import type { RunHubReply, Snapshot } from './snapshot';

export interface Note {
    tone: Tone;
    text: string;
}

/**
 * The view passes the two commands in (its own imports of ipc/commands), the
 * way it shows a snapshot and a note, and the tone of "kiv is locked.".
 */
export interface HubActionsOptions {
    setRunHub: (on: boolean) => Promise<RunHubReply>;
    lockGuard: () => Promise<Snapshot>;
    onSnapshot: (snapshot: Snapshot) => unknown;
    setNote: (note: Note | null) => void;
    lockedTone: Tone;
}

export function useHubActions({ setRunHub, lockGuard, onSnapshot, setNote, lockedTone }: HubActionsOptions) {
    const [busy, setBusy] = useState(false);

    const switchHub = async (on: boolean) => {
        setBusy(true);
        setNote(null);
        try {
            const reply = await setRunHub(on);
            onSnapshot(reply.snapshot);
            if (reply.message) {
                setNote({ tone: 'info', text: reply.message });
            }
        } catch (failure) {
            setNote({ tone: 'error', text: errorText(failure) });
        }
        setBusy(false);
    };

    const lock = async () => {
        setBusy(true);
        setNote(null);
        try {
            onSnapshot(await lockGuard());
            setNote({ tone: lockedTone, text: 'kiv is locked.' });
        } catch (failure) {
            setNote({ tone: 'error', text: `kiv may not be locked: ${errorText(failure)}` });
        }
        setBusy(false);
    };

    return { busy, setBusy, switchHub, lock };
}

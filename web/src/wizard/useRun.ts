// One streamed run of a wizard screen: its folded state, whether it runs, how
// it ended. While it runs the whole wizard is busy.

import { useCallback, useEffect, useRef, useState } from 'react';

import { errorText } from '../ipc/errors';
import type { StepOutcome } from './runs';

export type RunFunction = (onEvent: (event: unknown) => void) => Promise<StepOutcome>;

export interface RunResult<S> {
    state: S;
    ended: StepOutcome | null;
    failure: string | null;
}

export interface Run<S> {
    state: S;
    running: boolean;
    ended: StepOutcome | null;
    failure: string | null;
    start: (run: RunFunction, prepare?: (state: S) => S) => Promise<RunResult<S>>;
    reset: () => void;
}

export function useRun<S>(
    reducer: (state: S, event: unknown) => S,
    initial: S,
    setBusy: (busy: boolean) => void,
): Run<S> {
    const [state, setState] = useState<S>(initial);
    const [running, setRunning] = useState(false);
    const [ended, setEnded] = useState<StepOutcome | null>(null);
    const [failure, setFailure] = useState<string | null>(null);

    // The latest of each, for callbacks that outlive a render.
    const stateRef = useRef(state);
    const reducerRef = useRef(reducer);
    const busyRef = useRef(setBusy);
    reducerRef.current = reducer;
    busyRef.current = setBusy;

    // A screen left while its run goes on must not keep the wizard busy.
    const runningRef = useRef(false);
    useEffect(
        () => () => {
            if (runningRef.current) {
                runningRef.current = false;
                busyRef.current(false);
            }
        },
        [],
    );

    const show = useCallback((next: S) => {
        stateRef.current = next;
        setState(next);
    }, []);

    const start = useCallback(
        async (run: RunFunction, prepare?: (state: S) => S): Promise<RunResult<S>> => {
            show(prepare ? prepare(stateRef.current) : initial);
            setEnded(null);
            setFailure(null);
            setRunning(true);
            runningRef.current = true;
            busyRef.current(true);
            let result: RunResult<S>;
            try {
                const outcome = await run((event) => show(reducerRef.current(stateRef.current, event)));
                setEnded(outcome);
                result = { state: stateRef.current, ended: outcome, failure: null };
            } catch (error) {
                const message = errorText(error);
                setFailure(message);
                result = { state: stateRef.current, ended: null, failure: message };
            }
            setRunning(false);
            if (runningRef.current) {
                runningRef.current = false;
                busyRef.current(false);
            }
            return result;
        },
        // The initial state is a constant of the screen.
        [show],
    );

    const reset = useCallback(() => {
        show(initial);
        setEnded(null);
        setFailure(null);
    }, [show]);

    return { state, running, ended, failure, start, reset };
}

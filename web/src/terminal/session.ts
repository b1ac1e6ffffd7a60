// One terminal view's hold on its PTY session: starting and restarting it,
// output into the emulator, input and size changes back, and the notice
// when it ends. Kept apart from the emulator so it runs against any object
// with the few members below.

import { errorText } from '../ipc/errors';
import { InputQueue, OutputBatcher } from './io';
import {
    binaryToBytes,
    exitMessage,
    gridChanged,
    restartHint,
    textToBytes,
    type Grid,
    type PtyBackend,
    type PtyExit,
} from './terminal';

/** What the session needs of the emulator. */
export interface Emulator {
    readonly cols: number;
    readonly rows: number;
    write(data: Uint8Array): void;
    /** Clears the screen, the scrollback and the modes. */
    reset(): void;
}

/** The view's current callbacks; read at the moment they are needed. */
export interface SessionHandlers {
    exitNotice?: (exit: PtyExit) => string;
    onExit?: (exit: PtyExit) => void;
}

export interface SessionOptions {
    pty: PtyBackend;
    once: boolean;
    isMac: boolean;
    handlers: () => SessionHandlers;
    setNotice: (notice: string | null) => void;
}

const FAILED_START: PtyExit = { success: false, code: null, signal: null };

/** Runs a call whose failure changes nothing for the view. */
function quietly(call: () => Promise<unknown>): void {
    try {
        Promise.resolve(call()).catch(() => {});
    } catch {
        // as above
    }
}

export class TerminalSession {
    private starting = false;
    private running = false;
    private finished = false;
    private disposed = false;
    private readonly output: OutputBatcher;
    private readonly input: InputQueue;

    constructor(
        private readonly emulator: Emulator,
        private readonly options: SessionOptions,
    ) {
        this.output = new OutputBatcher((bytes) => this.emulator.write(bytes));
        this.input = new InputQueue((bytes) => this.options.pty.write(bytes));
    }

    get isRunning(): boolean {
        return this.running;
    }

    get isFinished(): boolean {
        return this.finished;
    }

    start(): void {
        if (this.starting || this.disposed) {
            return;
        }
        this.starting = true;
        this.options.setNotice(null);
        const noted: Grid = { cols: this.emulator.cols, rows: this.emulator.rows };
        // Each start has its own flag: an exit that beats the start's reply
        // must leave the view stopped.
        let exited = false;
        const onOutput = (bytes: Uint8Array) => this.output.push(bytes);
        const onExit = (exit: PtyExit) => {
            if (exited) {
                return;
            }
            exited = true;
            this.exited(exit);
        };
        let started: Promise<unknown>;
        try {
            started = Promise.resolve(this.options.pty.start(noted.cols, noted.rows, onOutput, onExit));
        } catch (error) {
            started = Promise.reject(error);
        }
        started.then(
            () => {
                this.starting = false;
                if (this.disposed) {
                    return;
                }
                if (!exited) {
                    this.running = true;
                }
                // The grid may have been refitted while the start was on its way.
                const now: Grid = { cols: this.emulator.cols, rows: this.emulator.rows };
                if (gridChanged(noted, now)) {
                    quietly(() => this.options.pty.resize(now.cols, now.rows));
                }
            },
            (error: unknown) => {
                this.starting = false;
                if (this.disposed || exited) {
                    // The exit report already said how it ended.
                    return;
                }
                this.running = false;
                const text = errorText(error);
                if (this.options.once) {
                    this.finished = true;
                    this.options.setNotice(text);
                    this.options.handlers().onExit?.({ ...FAILED_START });
                } else {
                    this.options.setNotice(`${text} Press Enter to try again.`);
                }
            },
        );
    }

    /** Typed text and pastes. */
    data(text: string): void {
        if (this.running) {
            this.input.push(textToBytes(text));
            return;
        }
        if (text === '\r' && !this.finished && !this.disposed) {
            this.emulator.reset();
            this.start();
        }
    }

    /** The emulator's binary input (some mouse reports). */
    binary(text: string): void {
        if (this.running) {
            this.input.push(binaryToBytes(text));
        }
    }

    /** The emulator's grid changed size. */
    resized(grid: Grid): void {
        if (this.running) {
            quietly(() => this.options.pty.resize(grid.cols, grid.rows));
        }
    }

    /** The view goes away: pending output is dropped; the session itself runs on. */
    dispose(): void {
        this.disposed = true;
        this.running = false;
        this.output.dispose();
        this.input.clear();
    }

    private exited(exit: PtyExit): void {
        if (this.disposed) {
            return;
        }
        // Everything the session printed comes before the notice.
        this.output.flush();
        this.input.clear();
        this.running = false;
        const handlers = this.options.handlers();
        if (this.options.once) {
            this.finished = true;
            this.options.setNotice(handlers.exitNotice ? handlers.exitNotice(exit) : exitMessage(exit));
        } else {
            this.options.setNotice(exitMessage(exit) + restartHint());
        }
        handlers.onExit?.(exit);
    }
}

// The two queues between a PTY session and its emulator: output is gathered
// into few large writes, input goes out one write at a time.

/** The output batcher flushes this long after the first chunk of a batch. */
export const OUTPUT_FLUSH_MS = 8;
/** ...or at once when this much has gathered, which bounds what it holds. */
export const OUTPUT_BATCH_CAP = 1024 * 1024;

function join(chunks: Uint8Array[], size: number): Uint8Array {
    if (chunks.length === 1) {
        return chunks[0];
    }
    const joined = new Uint8Array(size);
    let offset = 0;
    for (const chunk of chunks) {
        joined.set(chunk, offset);
        offset += chunk.length;
    }
    return joined;
}

/**
 * Gathers the session's output and writes it into the emulator at most once
 * per OUTPUT_FLUSH_MS while it streams: the emulator parses and paints one
 * large write far faster than many small ones.
 */
export class OutputBatcher {
    private chunks: Uint8Array[] = [];
    private size = 0;
    private timer: ReturnType<typeof setTimeout> | undefined;
    private disposed = false;

    constructor(private readonly write: (bytes: Uint8Array) => void) {}

    push(chunk: Uint8Array): void {
        if (this.disposed || chunk.length === 0) {
            return;
        }
        this.chunks.push(chunk);
        this.size += chunk.length;
        if (this.size >= OUTPUT_BATCH_CAP) {
            this.flush();
        } else if (this.timer === undefined) {
            this.timer = setTimeout(() => {
                this.timer = undefined;
                this.flush();
            }, OUTPUT_FLUSH_MS);
        }
    }

    flush(): void {
        this.cancelTimer();
        if (this.chunks.length === 0) {
            return;
        }
        const bytes = join(this.chunks, this.size);
        this.chunks = [];
        this.size = 0;
        this.write(bytes);
    }

    /** Drops what is pending; later pushes are ignored. */
    dispose(): void {
        this.disposed = true;
        this.cancelTimer();
        this.chunks = [];
        this.size = 0;
    }

    private cancelTimer(): void {
        if (this.timer !== undefined) {
            clearTimeout(this.timer);
            this.timer = undefined;
        }
    }
}

/**
 * Sends keystrokes with one write in flight: whatever is typed while a write
 * is on its way goes out joined, as the next write. Bytes reach the PTY in
 * the order typed; a failed write does not hold up the next one.
 */
export class InputQueue {
    private chunks: Uint8Array[] = [];
    private size = 0;
    private inFlight = false;

    constructor(private readonly send: (bytes: Uint8Array) => Promise<unknown>) {}

    push(bytes: Uint8Array): void {
        if (bytes.length === 0) {
            return;
        }
        this.chunks.push(bytes);
        this.size += bytes.length;
        if (!this.inFlight) {
            this.pump();
        }
    }

    /** Drops what waits; a write already sent is left to finish. */
    clear(): void {
        this.chunks = [];
        this.size = 0;
    }

    private pump(): void {
        if (this.chunks.length === 0) {
            this.inFlight = false;
            return;
        }
        const bytes = join(this.chunks, this.size);
        this.chunks = [];
        this.size = 0;
        this.inFlight = true;
        let sent: Promise<unknown>;
        try {
            sent = Promise.resolve(this.send(bytes));
        } catch {
            sent = Promise.resolve();
        }
        const next = () => this.pump();
        sent.then(next, next);
    }
}

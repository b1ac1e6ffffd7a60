import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { deferred } from '../test/fakeNative';
import { InputQueue, OUTPUT_BATCH_CAP, OutputBatcher } from './io';

const bytes = (...values: number[]) => Uint8Array.from(values);
const list = (array: Uint8Array) => [...array];

beforeEach(() => {
    vi.useFakeTimers();
});

afterEach(() => {
    vi.useRealTimers();
});

describe('OutputBatcher', () => {
    it('writes the chunks of 8 ms as one array in their order', () => {
        const writes: Uint8Array[] = [];
        const batcher = new OutputBatcher((b) => writes.push(b));
        batcher.push(bytes(1, 2));
        vi.advanceTimersByTime(5);
        batcher.push(bytes(3));
        vi.advanceTimersByTime(2);
        batcher.push(bytes(4, 5, 6));
        expect(writes).toHaveLength(0);
        // Later chunks do not move the flush: it comes 8 ms after the first.
        vi.advanceTimersByTime(1);
        expect(writes.map(list)).toEqual([[1, 2, 3, 4, 5, 6]]);
        vi.advanceTimersByTime(100);
        expect(writes).toHaveLength(1);
    });

    it('hands a lone chunk over unchanged and ignores empty ones', () => {
        const writes: Uint8Array[] = [];
        const batcher = new OutputBatcher((b) => writes.push(b));
        const chunk = bytes(9, 8, 7);
        batcher.push(new Uint8Array(0));
        vi.advanceTimersByTime(20);
        expect(writes).toHaveLength(0);
        batcher.push(chunk);
        vi.advanceTimersByTime(8);
        expect(writes).toEqual([chunk]);
        expect(writes[0]).toBe(chunk);
    });

    it('writes at once when 1 MiB has gathered', () => {
        const writes: Uint8Array[] = [];
        const batcher = new OutputBatcher((b) => writes.push(b));
        const big = new Uint8Array(OUTPUT_BATCH_CAP);
        batcher.push(big);
        expect(writes).toHaveLength(1);
        expect(writes[0]).toBe(big);

        batcher.push(new Uint8Array(OUTPUT_BATCH_CAP - 10).fill(1));
        expect(writes).toHaveLength(1);
        batcher.push(new Uint8Array(10).fill(2));
        expect(writes).toHaveLength(2);
        expect(writes[1].length).toBe(OUTPUT_BATCH_CAP);
        expect(writes[1][OUTPUT_BATCH_CAP - 1]).toBe(2);
        // The cap's flush cancelled the timer of that batch.
        vi.advanceTimersByTime(20);
        expect(writes).toHaveLength(2);
    });

    it('flushes on demand and drops everything after dispose', () => {
        const writes: Uint8Array[] = [];
        const batcher = new OutputBatcher((b) => writes.push(b));
        batcher.flush();
        expect(writes).toHaveLength(0);
        batcher.push(bytes(1));
        batcher.flush();
        expect(writes.map(list)).toEqual([[1]]);
        batcher.push(bytes(2));
        batcher.dispose();
        batcher.push(bytes(3));
        vi.advanceTimersByTime(50);
        batcher.flush();
        expect(writes.map(list)).toEqual([[1]]);
    });
});

describe('InputQueue', () => {
    it('keeps one write in flight and joins what was typed meanwhile', async () => {
        const sent: number[][] = [];
        const replies: Array<ReturnType<typeof deferred<void>>> = [];
        const queue = new InputQueue((b) => {
            sent.push(list(b));
            const reply = deferred<void>();
            replies.push(reply);
            return reply.promise;
        });
        queue.push(bytes(1));
        queue.push(bytes(2));
        queue.push(new Uint8Array(0));
        queue.push(bytes(3, 4));
        expect(sent).toEqual([[1]]);

        replies[0].resolve();
        await vi.waitFor(() => expect(sent).toEqual([[1], [2, 3, 4]]));

        // A failed write does not hold up the next.
        queue.push(bytes(5));
        replies[1].reject('the session is gone');
        await vi.waitFor(() => expect(sent).toEqual([[1], [2, 3, 4], [5]]));
        replies[2].resolve();
        await Promise.resolve();
        await Promise.resolve();

        // Idle again: the next keystroke goes out at once.
        queue.push(bytes(6));
        expect(sent).toEqual([[1], [2, 3, 4], [5], [6]]);
    });

    it('drops what waits on clear but lets the write in flight finish', async () => {
        const sent: number[][] = [];
        const reply = deferred<void>();
        const queue = new InputQueue((b) => {
            sent.push(list(b));
            return sent.length === 1 ? reply.promise : Promise.resolve();
        });
        queue.push(bytes(1));
        queue.push(bytes(2));
        queue.clear();
        reply.resolve();
        await Promise.resolve();
        await Promise.resolve();
        expect(sent).toEqual([[1]]);
        queue.push(bytes(3));
        expect(sent).toEqual([[1], [3]]);
    });

    it('goes on after a send that throws', () => {
        const sent: number[][] = [];
        const queue = new InputQueue((b) => {
            sent.push(list(b));
            throw new Error('no native side');
        });
        queue.push(bytes(1));
        expect(sent).toEqual([[1]]);
    });
});

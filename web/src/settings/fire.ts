/** Runs a command whose outcome the settings window does not show. */
export function fire(call: () => Promise<unknown>): void {
    call().catch(() => {});
}

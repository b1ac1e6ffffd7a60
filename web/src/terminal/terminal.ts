// Rules shared by the terminal view and the chat window's router.

/**
 * Whether the page's context menu is cancelled for a target: everywhere
 * outside the terminal widget (an element with the class "xterm").
 */
export function shouldBlockContextMenu(target: unknown): boolean {
    if (!target || typeof (target as { closest?: unknown }).closest !== 'function') {
        return true;
    }
    return (target as Element).closest('.xterm') === null;
}

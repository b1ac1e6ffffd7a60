// The one reading of a failure as a text, for the page and its transport.

/**
 * The text of a rejection: commands reject with a text, the wizard's status
 * check with a {code, message} object; anything else (a thrown Error, a
 * value) is read as well as it can be.
 */
export function errorText(error: unknown): string {
    if (typeof error === 'string') {
        return error;
    }
    if (error && typeof error === 'object' && 'message' in error) {
        const message = (error as { message: unknown }).message;
        return typeof message === 'string' ? message : String(message);
    }
    return String(error);
}

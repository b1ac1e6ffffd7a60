// The chat window's terminal back end: the window's own PTY, found by its
// label on the native side, and its link opener.

import { openLink, ptyResize, ptyStart, ptyWrite } from '../ipc/commands';
import type { TerminalBackend } from '../terminal/terminal';

export const chatPty: TerminalBackend = {
    start: ptyStart,
    write: ptyWrite,
    resize: ptyResize,
    openLink,
};

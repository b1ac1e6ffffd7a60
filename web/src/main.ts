import { startFrontEnd } from './shell/router';

void startFrontEnd();

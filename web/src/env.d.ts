/// <reference types="vite/client" />

declare const __KIV_DOWNLOAD_HOST__: string;

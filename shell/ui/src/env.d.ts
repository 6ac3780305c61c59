/// <reference types="vite/client" />
/// <reference types="vitest" />

declare const __QM_APP_CONFIG__: { version: string; [key: string]: unknown };

// The application configuration the shell is built with (identity, window,
// security policy, facilities, packaging), copied in at build time. The page
// reads only its version.
export const appConfig = __QM_APP_CONFIG__;
export const appVersion: string = appConfig.version;

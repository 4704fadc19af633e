// The page's state, in one place: what the program last sent and what the page
// keeps between renderings. Every module reads and changes it through `page`.
export const page = {
  S: null,                 // the last State received
  view: 'library',         // library | downloads | access | settings
  openMenu: null,          // product slug whose card menu is open
  checksCache: {},         // product -> list of Check, or an error text
  loading: {},             // product -> a Checks request is under way
  settingsDirty: false,    // the settings form was changed and not saved
  cardCache: new Map(),    // product -> { key, el }
  coverCache: new Map(),   // product -> { key, el }
  dlCache: new Map(),      // downloads view items -> { key, el }
  toastTimer: 0,
  booted: false,
  modalEscape: null,       // closes the open dialog as its first button would
  qrURL: null,             // the address the sign-in QR code shows
  accessKey: '',           // what the checks view shows
  running: new Set(),      // focus names of buttons whose call has not settled
  launching: new Set(),    // products whose Launch call has not settled
  shownErrors: new Map(),  // product -> the card error line last announced
  expirySaid: '',          // the sign-in expiry last given to screen readers
  findText: '',            // the library's search text
  filter: 'alle',          // the library's chip: alle | installiert | updates
  findUsed: false,         // the player has searched or filtered since the start
  fileCheck: null,         // the open file check dialog: { product, its elements }
  notify: true,            // desktop notices when a job ends (the program's switch)
};

// A stand-in page until the real one is built: asks once for the state and then
// shows every "state" event.
'use strict';
let events = 0;

function render(st) {
  document.getElementById('status').textContent = st.online ? 'verbunden' : 'offline';
  document.getElementById('summary').textContent =
    'Version ' + st.app_version + ' · ' + (st.logged_in ? 'angemeldet' : 'nicht angemeldet') +
    ' · ' + st.games.length + ' Spiele';
  const list = document.getElementById('games');
  list.replaceChildren(...st.games.map((g) => {
    const li = document.createElement('li');
    li.textContent = g.title + ' – ' + g.status;
    return li;
  }));
}

function start() {
  window.velkran.on('state', (st) => {
    events++;
    document.getElementById('events').textContent = String(events);
    render(st);
  });
  window.velkran.call('State').then(render, (err) => {
    document.getElementById('status').textContent = 'Fehler: ' + err;
  });
}

if (window.velkran) start();
else window.addEventListener('velkran-bereit', start, { once: true });

// The page's only way to the native side: commands, events and pickers. Inside the application
// window the shell provides `__TK__`; in an ordinary browser the development bridge answers the
// same commands over HTTP on the page's own origin.
'use strict';

const api = (() => {
  const asText = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));
  const shell = window.__TK__;

  if (shell) {
    const pick = (options) => shell.open(options).then((path) => path || null);
    return {
      mode: 'app',
      invoke: (cmd, args) => shell.invoke(cmd, args || {}),
      listen: (event, cb) => shell.listen(event, cb),
      pickFolder: () => pick({ directory: true, title: 'Choose where to save the export' }),
      pickFile: (title) => pick({ directory: false, multiple: false, title: title || 'Choose a chat.db file' }),
      pickBackup: () => pick({ directory: true, title: 'Choose an iPhone backup folder' }),
      pickEarlier: () => pick({ directory: true, title: 'Choose the folder of the earlier export' }),
    };
  }

  const handlers = new Map();
  let lastId = 0;

  async function invoke(cmd, args) {
    let reply;
    let body;
    try {
      reply = await fetch('/invoke/' + encodeURIComponent(cmd), {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify(args || {}),
      });
      body = await reply.json();
    } catch (e) {
      throw asText(e);
    }
    if (!reply.ok) throw body && typeof body.error === 'string' ? body.error : asText(body && body.error);
    return body;
  }

  async function poll() {
    try {
      const reply = await fetch('/events?since=' + lastId);
      const records = await reply.json();
      if (Array.isArray(records)) {
        for (const rec of records) {
          if (rec.id > lastId) lastId = rec.id;
          for (const cb of handlers.get(rec.name) || []) {
            try { cb(rec.payload); } catch (e) { console.error(e); }
          }
        }
      }
    } catch (e) {
      // The bridge may be restarting; the next poll tries again.
    }
    setTimeout(poll, 400);
  }

  function listen(event, cb) {
    if (!handlers.has(event)) handlers.set(event, []);
    handlers.get(event).push(cb);
    return Promise.resolve(() => {});
  }

  const ask = (question, filled) => {
    const typed = window.prompt(question, filled || '');
    return Promise.resolve(typed ? typed : null);
  };

  poll();
  return {
    mode: 'dev',
    invoke,
    listen,
    pickFolder: () => ask('Folder to save the export in:', '../testdata/exports'),
    pickFile: (title) => ask(title || 'Path to chat.db:'),
    pickBackup: () => ask('Path to backup folder:'),
    pickEarlier: () => ask('Folder of the earlier export:'),
  };
})();

// The engine's timers, kept in a worker: the browser holds back the timers of a page that is not
// in front (to once a second and less), which would stretch the engine's 20 ms pacing and its
// phase waits; a worker's timers are not held back. The page (web_serial.js) posts {id, ms} and
// is told the id once that many milliseconds have passed.
'use strict';
onmessage = (e) => {
  setTimeout(() => postMessage(e.data.id), e.data.ms);
};

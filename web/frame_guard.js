// The page runs only at the top of its window or in a frame of its own
// origin: inside another site's frame it empties itself before anything
// else runs, so that no site can lay it under its own and steer a signed-in
// person's clicks (to a delete, say). Imported first by app.js.

let ownOrigin = window.top === window.self;
if (!ownOrigin) {
  try {
    ownOrigin = window.top.location.origin === window.location.origin;
  } catch {
    // Reading another origin's location is refused: a frame of another site.
  }
}
if (!ownOrigin) {
  document.documentElement.replaceChildren();
  throw new Error('this page does not run in a frame of another origin');
}

// Runs under the served policy: a script the page inserts itself is inline
// and must not run.
window.inlineInserted = false;
const script = document.createElement("script");
script.textContent = "window.inlineInserted = true;";
document.head.appendChild(script);
window.pageReady = true;

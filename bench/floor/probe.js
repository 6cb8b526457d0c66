(function () {
  function report() {
    requestAnimationFrame(function () {
      requestAnimationFrame(function () {
        window.webkit.messageHandlers.firstPaint.postMessage(0);
      });
    });
  }
  if (document.readyState === 'complete') report();
  else window.addEventListener('load', report, { once: true });
})();

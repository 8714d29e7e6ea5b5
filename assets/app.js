"use strict";

// Placeholder until the console lands: shows that the script loaded under the page's content security policy.
document.addEventListener("DOMContentLoaded", () => {
  const status = document.getElementById("placeholder-status");
  if (status) {
    status.textContent = "The web console is coming. The JSON API under /api/v1 is available now.";
  }
});

// Placeholder client: the real web client build replaces the files of this directory.
const app = document.getElementById("app");
if (app) {
  app.textContent = "Pluvo";
}

const PANEL_BUILD = "210";

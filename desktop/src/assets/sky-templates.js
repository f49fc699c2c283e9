// Annotation templates in the solver's report: the look of the labels
// (theme, colour mode, font, label size, colours), the layer switches and the
// magnitude and density limits as one state. The saved template
// (window.__skyTemplateSaved) is applied at start; saving one posts
// {cmd:"skyTemplate", state} to the app, which keeps it for later pictures.
(function () {
  'use strict';
  if (window.__skyTemplates) return;

  const $id = id => document.getElementById(id);
  const post = m => { if (window.__skyHostBridge) window.__skyHostBridge.postMessage(m); };
  const SWATCH_IDS = typeof SWATCHES !== 'undefined' ? SWATCHES.concat(['colMeta', 'colSensors', 'colPanel']) : [];
  const LAYER_IDS = ['lyDso', 'lyCatalog', 'lyLab', 'lyNamedStars', 'lyCatalogIds', 'lyGrid', 'lyAst', 'lyGC', 'lyMeta', 'lySensors',
    'tyGalaxy', 'tyOpen', 'tyGlobular', 'tyEmission', 'tyReflection', 'tyPlanetary', 'tySnr', 'tyDark', 'tyOther'];
  const LIMIT_IDS = ['starMag', 'mCount', 'ngcCount', 'icCount'];
  const CHOICE_IDS = ['themePreset', 'colorMode', 'fontFamily', 'labelStyle'];
  const isColour = v => typeof v === 'string' && /^#[0-9a-f]{6}$/i.test(v);
  const finite = v => typeof v === 'number' && isFinite(v);

  // The state of the page's controls now.
  function state() {
    const s = { v: 1, choices: {}, colours: {}, layers: {}, limits: {} };
    for (const id of CHOICE_IDS) if ($id(id)) s.choices[id] = $id(id).value;
    for (const id of SWATCH_IDS) if ($id(id)) s.colours[id] = $id(id).value;
    for (const id of LAYER_IDS) if ($id(id)) s.layers[id] = $id(id).checked;
    for (const id of LIMIT_IDS) if ($id(id)) s.limits[id] = parseFloat($id(id).value);
    s.fontScale = typeof labelFactor === 'function' ? labelFactor() : 1;
    return s;
  }

  // Puts a state back; unknown or malformed members are passed over.
  // Answers whether anything was applied.
  function apply(s) {
    if (!s || typeof s !== 'object' || Array.isArray(s)) return false;
    const choices = s.choices && typeof s.choices === 'object' ? s.choices : {};
    if (typeof choices.themePreset === 'string' && $id('themePreset')) {
      $id('themePreset').value = choices.themePreset;
      if (typeof applyTheme === 'function') applyTheme(choices.themePreset);
    }
    for (const id of CHOICE_IDS) {
      if (id === 'themePreset' || typeof choices[id] !== 'string' || !$id(id)) continue;
      const e = $id(id);
      if (Array.from(e.options).some(o => o.value === choices[id])) e.value = choices[id];
    }
    const colours = s.colours && typeof s.colours === 'object' ? s.colours : {};
    for (const id of SWATCH_IDS) if (isColour(colours[id]) && $id(id)) $id(id).value = colours[id];
    const layers = s.layers && typeof s.layers === 'object' ? s.layers : {};
    for (const id of LAYER_IDS) if (typeof layers[id] === 'boolean' && $id(id)) $id(id).checked = layers[id];
    const limits = s.limits && typeof s.limits === 'object' ? s.limits : {};
    for (const id of LIMIT_IDS) if (finite(limits[id]) && $id(id)) $id(id).value = String(limits[id]);
    if (finite(s.fontScale) && $id('fontScale')) {
      $id('fontScale').value = String(s.fontScale);
      if (typeof themeFontScale !== 'undefined') themeFontScale = null;
    }
    if (typeof applyPanelColours === 'function') applyPanelColours();
    if (typeof draw === 'function') draw();
    return true;
  }

  window.__skyTemplates = { state, apply };
  window.__skySaveTemplate = function () {
    const s = state();
    post({ cmd: 'skyTemplate', state: s });
    return s;
  };

  // The template buttons, under Appearance.
  const theme = $id('themePreset');
  const group = theme ? theme.closest('.groupBody') : null;
  if (group) {
    const row = document.createElement('div');
    row.className = 'buttons';
    const save = document.createElement('button');
    save.type = 'button';
    save.id = 'skyTemplateSave';
    save.textContent = 'Save as template';
    save.title = 'Keep this look, the layer switches and the limits for the next pictures.';
    save.addEventListener('click', () => window.__skySaveTemplate());
    const load = document.createElement('button');
    load.type = 'button';
    load.id = 'skyTemplateLoad';
    load.textContent = 'Use saved template';
    load.disabled = !window.__skyTemplateSaved;
    load.addEventListener('click', () => apply(window.__skyTemplateSaved));
    save.addEventListener('click', () => { window.__skyTemplateSaved = state(); load.disabled = false; });
    row.appendChild(save);
    row.appendChild(load);
    group.appendChild(row);
  }

  if (window.__skyTemplateSaved) apply(window.__skyTemplateSaved);
})();

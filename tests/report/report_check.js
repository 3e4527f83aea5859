// Loaded at the end of a report page by browser_test.sh: checks what a
// reader sees (every text from a file shown as it is, legends clear of the
// plots, axis labels clear of each other, charts as wide as the window) when
// the page loads and after every resize. Each result goes to the page's
// data-check attribute and, in a frame, to the parent: "WIDTH ok" or
// "WIDTH" and the faults found.
(function () {
  'use strict';
  // What the page must show, where the test knows the file's raw texts:
  // report_expected = {input, section, names, units}; the summary table's
  // cells otherwise.
  var expected = window.report_expected;

  function text_rect(element) {
    var range = document.createRange();
    range.selectNodeContents(element);
    return range.getBoundingClientRect();
  }

  function overlap(a, b) {
    return a.width > 0 && a.height > 0 && b.width > 0 && b.height > 0 && a.left < b.right &&
           b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  }

  function box(r) {
    return '[' + [r.left, r.top, r.right, r.bottom].map(Math.round).join(',') + ']';
  }

  // The chart library's own legend where it draws one, else the page's.
  function legend_of(i) {
    return document.querySelector('#chart' + i + ' .dygraph-legend') ||
           document.getElementById('legend' + i);
  }

  function iso(ms) {
    return new Date(ms).toISOString().replace('.000Z', 'Z');
  }

  function check_texts(faults) {
    var rows = document.querySelectorAll('#summary tr');
    var headings = document.querySelectorAll('h3');
    if (expected) {
      if (document.title !== 'KALVERO report: ' + expected.input) {
        faults.push('title ' + JSON.stringify(document.title));
      }
      if (document.querySelector('h1').textContent !== expected.input) {
        faults.push('h1 ' + JSON.stringify(document.querySelector('h1').textContent));
      }
      if (document.querySelector('p').textContent.indexOf('Sections: ' + expected.section + '.') <
          0) {
        faults.push('sections ' + JSON.stringify(document.querySelector('p').textContent));
      }
    }
    charts.forEach(function (g, i) {
      var cells = rows[i + 1].cells;
      var name = expected ? expected.names[i] : cells[1].textContent;
      var units = expected ? expected.units[i] : cells[2].textContent;
      var legend = legend_of(i) || {};
      var shown = {
        'summary name': cells[1].textContent,
        'summary units': cells[2].textContent,
        heading: headings[i].textContent.slice(cells[0].textContent.length + 1),
        legend: legend.textContent,
        'value axis': (document.querySelector('#chart' + i + ' .dygraph-ylabel') || {}).textContent
      };
      var wanted = {
        'summary name': name,
        'summary units': units,
        heading: name,
        legend: name,
        'value axis': units
      };
      Object.keys(wanted).forEach(function (what) {
        if (shown[what] !== wanted[what]) {
          faults.push('chart ' + i + ' ' + what + ' ' + JSON.stringify(shown[what]) + ' for ' +
                      JSON.stringify(wanted[what]));
        }
      });
      // Pointing at a point tells its time and the name, then the name alone.
      var row = Math.floor(g.numRows() / 2);
      g.setSelection(row);
      var pointed = legend.textContent;
      if (pointed.indexOf(iso(g.getValue(row, 0))) < 0 || pointed.indexOf(name) < 0) {
        faults.push('chart ' + i + ' legend at a point ' + JSON.stringify(pointed));
      }
      g.clearSelection();
      if (legend.textContent !== name) {
        faults.push('chart ' + i + ' legend after a point ' + JSON.stringify(legend.textContent));
      }
    });
  }

  function check_geometry(faults) {
    var page = document.documentElement;
    if (page.scrollWidth > page.clientWidth) {
      faults.push('the page scrolls sideways: ' + page.scrollWidth + ' > ' + page.clientWidth);
    }
    var body = document.body.getBoundingClientRect();
    var style = getComputedStyle(document.body);
    var room = body.width - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    charts.forEach(function (g, i) {
      var div = document.getElementById('chart' + i);
      var at = div.getBoundingClientRect();
      if (Math.abs(at.width - room) > 1) {
        faults.push('chart ' + i + ' is ' + at.width + ' px wide in ' + room);
      }
      if (g.size().width !== div.clientWidth) {
        faults.push('chart ' + i + ' drawn ' + g.size().width + ' px wide in ' + div.clientWidth);
      }
      var area = g.getArea();
      var plot = new DOMRect(at.left + area.x, at.top + area.y, area.w, area.h);
      var legend = legend_of(i).getBoundingClientRect();
      if (overlap(legend, plot)) {
        faults.push('chart ' + i + ' legend ' + box(legend) + ' over the plot ' + box(plot));
      }
      if (legend.right > page.clientWidth + 0.5) {
        faults.push('chart ' + i + ' legend ' + box(legend) + ' past the window');
      }
      var labels = function (axis) {
        return Array.prototype.map.call(
            div.querySelectorAll('.dygraph-axis-label-' + axis),
            function (label) { return {text: label.textContent, rect: text_rect(label)}; });
      };
      var values = labels('y');
      var times = labels('x');
      if (values.length === 0 || times.length === 0) {
        faults.push('chart ' + i + ' has ' + values.length + ' value and ' + times.length +
                    ' time labels');
      }
      values.forEach(function (value) {
        times.forEach(function (time) {
          if (overlap(value.rect, time.rect)) {
            faults.push('chart ' + i + ' value label ' + value.text + ' ' + box(value.rect) +
                        ' on time label ' + time.text + ' ' + box(time.rect));
          }
        });
      });
      var title = div.querySelector('.dygraph-ylabel');
      if (title) {
        var title_rect = text_rect(title);
        values.forEach(function (value) {
          if (overlap(value.rect, title_rect)) {
            faults.push('chart ' + i + ' value label ' + value.text + ' ' + box(value.rect) +
                        ' on the units ' + box(title_rect));
          }
        });
      }
      var selector = div.querySelector('.dygraph-rangesel-fgcanvas');
      if (selector) {
        var range = selector.getBoundingClientRect();
        times.forEach(function (time) {
          if (overlap(time.rect, range)) {
            faults.push('chart ' + i + ' time label ' + time.text + ' on the range selector');
          }
        });
      }
    });
  }

  function check() {
    var faults = [];
    try {
      if (typeof charts === 'undefined' || charts.length === 0) {
        faults.push('no charts');
      } else {
        check_geometry(faults);
        check_texts(faults);
      }
    } catch (e) {
      faults.push('check failed: ' + e);
    }
    var result = document.documentElement.clientWidth + ' ' +
                 (faults.length === 0 ? 'ok' : faults.join('; '));
    document.body.dataset.check = result;
    if (window.parent !== window) {
      window.parent.postMessage(result, '*');
    }
  }

  var checked_width = null;
  function check_now() {
    checked_width = document.documentElement.clientWidth;
    check();
  }
  window.addEventListener('load', function () { setTimeout(check_now, 0); });
  // The charts redraw on the window's resize event, before this listener.
  window.addEventListener('resize', function () { setTimeout(check_now, 0); });
  // Headless Chromium draws no frames when it dumps a page, and so fires no
  // resize event in a frame whose width the parent changed: where none came,
  // the event a window fires on resizing is fired here.
  window.addEventListener('message', function (e) {
    if (e.data === 'resized' && document.documentElement.clientWidth !== checked_width) {
      window.dispatchEvent(new Event('resize'));
    }
  });
})();

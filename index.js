'use strict';

module.exports = require('./build/gif_addon.node');

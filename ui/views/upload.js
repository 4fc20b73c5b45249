'use strict';
// The upload views ("Tải lên", "Nén và tải lên", "Chia nhỏ file nén tải lên").

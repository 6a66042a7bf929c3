import _quelt_rs

print(_quelt_rs.__version__)

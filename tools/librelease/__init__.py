"""The release's logic under tools/release.py. Imports point one way: refusal and quoting at the
bottom; run; settings, git, authenticode; osslsigncode; buildinfo; package; published; dist and
verify at the top."""

"""kestrel.trade"""

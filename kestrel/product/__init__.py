"""kestrel.product"""
